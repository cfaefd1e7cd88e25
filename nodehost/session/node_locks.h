// ONLINE.LCK: while a session holds node n it holds a write lock on byte n
// of this file, and that lock alone says the session is alive (see
// node_claim.h). The file's modification time tells when the table was
// last swept.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "host/unique_fd.h"
#include "nodehost/session/node_table.h"

inline constexpr const char* kNodeLockFileName = "ONLINE.LCK";

std::string lock_path(std::string_view system_path);
// Node n's byte of the file, as a lock request of type.
struct flock node_byte(short type, int node);

enum class LockTry { Taken, Held, Failed };

// ONLINE.LCK through a descriptor of its own, so its locks are its own.
class NodeLockFile {
 public:
  NodeLockFile(const std::string& path, bool create) : fd_(open_table_file(path, O_RDWR | (create ? O_CREAT : 0))) {
    missing_ = !fd_ && errno == ENOENT;
  }

  bool open() const { return bool(fd_); }
  // Open, or missing: without the file nobody can hold a node's lock.
  bool usable() const { return fd_ || missing_; }

  // Whether someone holds node's lock, changing nothing. One that cannot be
  // tested counts as held: a node is never given away on a guess.
  bool held(int node) const {
    if (!fd_) return !missing_;
    struct flock lock = node_byte(F_WRLCK, node);
    if (::fcntl(fd_.get(), F_OFD_GETLK, &lock) != 0) return true;
    return lock.l_type != F_UNLCK;
  }

  LockTry take(int node) const {
    struct flock lock = node_byte(F_WRLCK, node);
    for (;;) {
      if (::fcntl(fd_.get(), F_OFD_SETLK, &lock) == 0) return LockTry::Taken;
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EACCES ? LockTry::Held : LockTry::Failed;
    }
  }

  void let_go(int node) const {
    struct flock lock = node_byte(F_UNLCK, node);
    ::fcntl(fd_.get(), F_OFD_SETLK, &lock);
  }

  // Moves the file's modification time on, to say a sweep has just looked
  // at every node: later than both the clock and the time it had, so that
  // two sweeps within one tick of a coarse clock still show as two. Where
  // only the owner may set a time, "now" must do.
  void stamp_sweep() const {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return;
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    struct timespec next = st.st_mtim;
    if (++next.tv_nsec >= 1'000'000'000L) {
      next.tv_nsec = 0;
      ++next.tv_sec;
    }
    if (now.tv_sec > next.tv_sec || (now.tv_sec == next.tv_sec && now.tv_nsec > next.tv_nsec)) next = now;
    struct timespec times[2] = {{0, UTIME_OMIT}, next};
    if (::futimens(fd_.get(), times) != 0) {
      times[1] = {0, UTIME_NOW};
      ::futimens(fd_.get(), times);
    }
  }

  // The descriptor, and with it every lock taken through it, to the caller.
  UniqueFd hand_over() { return std::move(fd_); }

 private:
  UniqueFd fd_;
  bool missing_ = false;
};

// Sweeping shared out among a board's sessions: every whole sweep (a
// claim's too) moves ONLINE.LCK's modification time on, and a session that
// finds it moved since its last look leaves that round to whoever moved it.
// So a board sweeps about once a round however many sessions it has (over
// NFS every lock test is a round trip to the server), and as some sweep
// happened within the round before every look, a dead session is found
// within two rounds even when the one that died was the board's sweeper.
class SweepTurn {
 public:
  // Whether to sweep now: true unless a sweep was seen since the last look,
  // and whenever the file's time cannot be read.
  bool due(std::string_view system_path);
  // After this session's own sweep, so that it does not count as another's.
  void swept(std::string_view system_path);

 private:
  bool looked_ = false;
  struct timespec seen_ {};
};
