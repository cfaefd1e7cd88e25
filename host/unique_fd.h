// The one owner of a file descriptor: closes it when it goes, moves but
// never copies, so a descriptor has exactly one owner on every path out.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes it now, for a writer that must know the close went well (NFS
  // reports a failed write there). False, errno set, when it did not.
  bool close() { return fd_ < 0 || ::close(release()) == 0; }
  // Closes the one held (errno kept: a close is never the reason reported)
  // and holds fd instead.
  void reset(int fd = -1) {
    const int old = std::exchange(fd_, fd);
    if (old >= 0) {
      const int saved = errno;
      ::close(old);
      errno = saved;
    }
  }

 private:
  int fd_ = -1;
};

// The two ends of a pipe, each with its one owner: a fork's plumbing closes
// the end it does not use by letting its UniqueFd go.
struct PipePair {
  UniqueFd read;
  UniqueFd write;
};

// A new pipe by pipe2 with flags (O_CLOEXEC, O_NONBLOCK); both ends empty,
// errno set, when it cannot be made.
inline PipePair make_pipe(int flags) {
  int ends[2];
  if (::pipe2(ends, flags) != 0) return {};
  return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}
