#include "common/node_file_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <random>
#include <thread>

#include "host/unique_fd.h"

namespace {

// Only a plain file is a node file: a FIFO in its place would hold a writer
// forever (hence O_NONBLOCK, which plain files ignore), a device or
// directory is nothing of ours.
int only_plain_file(int opened) {
  UniqueFd fd(opened);
  struct stat st {};
  if (!fd) return opened;
  const bool stat_ok = ::fstat(fd.get(), &st) == 0;
  if (stat_ok && S_ISREG(st.st_mode)) return fd.release();
  const int why = !stat_ok ? errno : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  fd.reset();
  errno = why;  // the reason a sysop is told
  return -1;
}

int open_or_make(const char* path, int flags) {
  const int plain = flags & ~(O_CREAT | O_EXCL);
  if ((flags & O_CREAT) == 0) return ::open(path, plain);
  // Found, the file is opened as it is; made here (O_EXCL tells), it gets
  // its mode set outright. A few rounds cover a file deleted or made by
  // someone else in between.
  for (int round = 0; round < 8; ++round) {
    const int found = ::open(path, plain);
    if (found >= 0 || errno != ENOENT) return found;
    const mode_t mode = node_file_mode(path);
    UniqueFd made(::open(path, plain | O_CREAT | O_EXCL, mode));
    if (made) {
      if (::fchmod(made.get(), mode) != 0) {
        const int saved = errno;
        made.reset();
        ::unlink(path);
        errno = saved;
        return -1;
      }
      return made.release();
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

}  // namespace

int open_node_file(const char* path, int flags) {
  int fd = -1;
  again_if_stale([&] {
    fd = only_plain_file(open_or_make(path, flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    return fd >= 0;
  });
  return fd;
}

std::FILE* open_node_file_for_reading(const char* path) {
  UniqueFd fd(open_node_file(path, O_RDONLY));
  if (!fd) return nullptr;
  std::FILE* file = ::fdopen(fd.get(), "rb");
  if (file != nullptr) fd.release();  // the FILE's now
  return file;
}

namespace {

using Clock = std::chrono::steady_clock;

// Waited for by trying again and again, without signals or timers: the
// pause grows from a fraction of a lock's usual holding time to a few
// milliseconds, with jitter so that waiters who met once do not keep
// meeting, and never past the deadline. Nobody keeps a place in a queue: a
// newcomer may take the lock before a waiter asleep between its tries, so
// on a lock that is never free for long a waiter can be passed over until
// its deadline. Ours are held for one short read or write, and a login
// rush does not keep them so.
LockResult poll_for_lock(int fd, struct flock& lock, Clock::time_point deadline, int try_command) {
  constexpr auto kFirstPause = std::chrono::microseconds(100);
  constexpr auto kLongestPause = std::chrono::microseconds(4000);
  std::minstd_rand jitter(static_cast<unsigned>(Clock::now().time_since_epoch().count()) ^
                          static_cast<unsigned>(::getpid()));
  auto pause = kFirstPause;
  for (;;) {
    if (::fcntl(fd, try_command, &lock) == 0) return LockResult::Locked;
    if (errno == ENOLCK) return LockResult::NoLocks;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EACCES) return LockResult::Failed;
    const auto now = Clock::now();
    if (now >= deadline) {
      errno = EAGAIN;
      return LockResult::TimedOut;
    }
    const auto jittered = pause / 2 + std::chrono::microseconds(jitter() % (pause.count() + 1));
    std::this_thread::sleep_for(std::min<Clock::duration>(jittered, deadline - now));
    pause = std::min(pause * 2, kLongestPause);
  }
}

}  // namespace

LockResult lock_whole_file(int fd, short type, int wait_ms, LockOwner owner) {
  return lock_file_range(fd, type, 0, 0, wait_ms, owner);
}

LockResult lock_file_range(int fd, short type, off_t start, off_t length, int wait_ms, LockOwner owner) {
  const int try_command = owner == LockOwner::OpenFile ? F_OFD_SETLK : F_SETLK;
  struct flock lock {};  // l_pid 0, as open file description locks need
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  for (;;) {
    if (::fcntl(fd, try_command, &lock) == 0) return LockResult::Locked;
    if (errno == ENOLCK) return LockResult::NoLocks;
    if (errno == EAGAIN || errno == EACCES) break;
    if (errno != EINTR) return LockResult::Failed;
  }
  if (wait_ms <= 0) {
    errno = EAGAIN;
    return LockResult::TimedOut;
  }
  return poll_for_lock(fd, lock, Clock::now() + std::chrono::milliseconds(wait_ms), try_command);
}
