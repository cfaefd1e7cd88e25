#include "common/node_file_access.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Only a plain file is a node file: a FIFO in its place would hold a writer
// forever (hence O_NONBLOCK, which plain files ignore), a device or
// directory is nothing of ours.
int only_plain_file(int fd) {
  struct stat st {};
  if (fd < 0) return fd;
  const bool stat_ok = ::fstat(fd, &st) == 0;
  if (stat_ok && S_ISREG(st.st_mode)) return fd;
  const int why = !stat_ok ? errno : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  ::close(fd);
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
    int fd = ::open(path, plain);
    if (fd >= 0 || errno != ENOENT) return fd;
    const mode_t mode = node_file_mode(path);
    fd = ::open(path, plain | O_CREAT | O_EXCL, mode);
    if (fd >= 0) {
      if (::fchmod(fd, mode) != 0) {
        const int saved = errno;
        ::close(fd);
        ::unlink(path);
        errno = saved;
        return -1;
      }
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

}  // namespace

int open_node_file(const char* path, int flags) {
  return only_plain_file(open_or_make(path, flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
}

std::FILE* open_node_file_for_reading(const char* path) {
  const int fd = open_node_file(path, O_RDONLY);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, "rb");
  if (file == nullptr) ::close(fd);
  return file;
}

namespace {

// The lock is waited for in F_SETLKW, where the kernel wakes a waiter at
// every release; polling with F_SETLK would starve a waiter among busy
// appenders. A one-shot timer aimed at this thread ends the wait with a
// signal whose handler does nothing but interrupt it.
const int kLockTimerSignal = SIGRTMIN + 3;

void interrupt_only(int) {}

// Installed once for the process and kept: two threads waiting at once
// must not take it from each other. False when the signal is used already.
bool timer_signal_ready() {
  static const bool ready = [] {
    struct sigaction old {};
    if (::sigaction(kLockTimerSignal, nullptr, &old) != 0) return false;
    if (old.sa_handler != SIG_DFL && old.sa_handler != interrupt_only) return false;
    struct sigaction action {};
    action.sa_handler = interrupt_only;  // no SA_RESTART: F_SETLKW gives EINTR
    sigemptyset(&action.sa_mask);
    return ::sigaction(kLockTimerSignal, &action, nullptr) == 0;
  }();
  return ready;
}

class WaitTimer {
 public:
  explicit WaitTimer(int wait_ms) {
    if (!timer_signal_ready()) return;
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, kLockTimerSignal);
    if (::pthread_sigmask(SIG_UNBLOCK, &only, &old_mask_) != 0) return;
    struct sigevent event {};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = kLockTimerSignal;
    event._sigev_un._tid = ::gettid();  // sigev_notify_thread_id, which glibc 2.36 does not name
    if (::timer_create(CLOCK_MONOTONIC, &event, &timer_) != 0) {
      ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
      return;
    }
    struct itimerspec when {};
    when.it_value.tv_sec = wait_ms / 1000;
    when.it_value.tv_nsec = static_cast<long>(wait_ms % 1000) * 1'000'000L + 1;
    armed_ = ::timer_settime(timer_, 0, &when, nullptr) == 0;
    if (!armed_) {
      ::timer_delete(timer_);
      ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    }
  }
  ~WaitTimer() {
    if (!armed_) return;
    // A signal that fired after the lock was taken is taken off the queue
    // while blocked, so it is never left pending for the old mask.
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, kLockTimerSignal);
    ::pthread_sigmask(SIG_BLOCK, &only, nullptr);
    ::timer_delete(timer_);
    const struct timespec now {};
    while (::sigtimedwait(&only, nullptr, &now) > 0) {
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  WaitTimer(const WaitTimer&) = delete;
  WaitTimer& operator=(const WaitTimer&) = delete;

  bool armed() const { return armed_; }
  bool expired() const {
    struct itimerspec left {};
    return ::timer_gettime(timer_, &left) == 0 && left.it_value.tv_sec == 0 && left.it_value.tv_nsec == 0;
  }

 private:
  timer_t timer_{};
  sigset_t old_mask_{};
  bool armed_ = false;
};

// Where no timer can be had: polled, the pause growing from a fraction of a
// lock's usual holding time to a small share of the limit.
LockResult poll_for_lock(int fd, struct flock& lock, int wait_ms, int try_command) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
  auto pause = std::chrono::microseconds(100);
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
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    if (pause < std::chrono::milliseconds(10)) pause *= 2;
  }
}

}  // namespace

LockResult lock_whole_file(int fd, short type, int wait_ms, LockOwner owner) {
  return lock_file_range(fd, type, 0, 0, wait_ms, owner);
}

LockResult lock_file_range(int fd, short type, off_t start, off_t length, int wait_ms, LockOwner owner) {
  const int try_command = owner == LockOwner::OpenFile ? F_OFD_SETLK : F_SETLK;
  const int wait_command = owner == LockOwner::OpenFile ? F_OFD_SETLKW : F_SETLKW;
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
  const WaitTimer timer(wait_ms);
  if (!timer.armed()) return poll_for_lock(fd, lock, wait_ms, try_command);
  for (;;) {
    if (::fcntl(fd, wait_command, &lock) == 0) return LockResult::Locked;
    if (errno == ENOLCK) return LockResult::NoLocks;
    if (errno != EINTR) return LockResult::Failed;  // EDEADLK among others
    if (timer.expired()) {
      errno = EAGAIN;
      return LockResult::TimedOut;
    }
  }
}
