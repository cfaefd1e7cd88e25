#include "common/node_file_access.h"

#include <fcntl.h>
#include <linux/sched.h>  // struct clone_args, CLONE_PIDFD
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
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

// waitid's P_PIDFD, which glibc's headers do not name yet.
constexpr idtype_t kWaitByPidfd = static_cast<idtype_t>(3);

int ms_left(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waited for by trying again and again, without signals or timers: the
// pause grows from a fraction of a lock's usual holding time to a few
// milliseconds, with jitter so that waiters who met once do not keep
// meeting, and never past the deadline. For where the kernel's own wait
// cannot be had.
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

// The kernel's own wait (F_OFD_SETLKW, F_SETLKW) hands a lock on to its
// waiters in turn, the moment it is let go, where trying again lets any
// newcomer overtake a waiter asleep between its tries. That wait ends only
// with the lock or a signal, so it is waited in a child process with a
// deadline kept by its caller: the child shares this process's descriptor
// table (CLONE_FILES), so what it takes is this process's, whether the lock
// belongs to the open file description or to the process (whose table it
// is); the caller waits on the child's pidfd and kills it at the deadline.
// The child sends no SIGCHLD (exit signal 0): nothing reaches the caller's
// signal handling, and no one else's wait(2) can take it.
class LockWaiter {
 public:
  // Starts the child; false (nothing started) where clone3 or pidfds are
  // not to be had (an old kernel, a seccomp filter).
  bool start(int fd, const struct flock& lock, int wait_command) {
    const pid_t parent = ::getpid();
    int pidfd = -1;
    const long pid = clone_sharing_descriptors(pidfd);
    if (pid < 0) return false;
    if (pid == 0) {
      // The child: a few system calls and out, nothing of the parent's
      // library state touched (no allocation, no stdio, no exit handlers).
      // It shares the parent's descriptors, so it must not outlive the
      // parent: a killed session's node lock would live on in it.
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(ETIMEDOUT);
      struct flock request = lock;
      int done;
      do {
        done = ::fcntl(fd, wait_command, &request);
      } while (done != 0 && errno == EINTR);
      ::_exit(done == 0 ? 0 : std::clamp(errno, 1, 255));
    }
    pidfd_.reset(pidfd);
    pid_ = static_cast<pid_t>(pid);
    return true;
  }

  // Waits for the child until the deadline: its errno (0: locked), or
  // ETIMEDOUT at the deadline. Meanwhile tries now and then itself (try:
  // true once locked), for a network file system whose client looks at a
  // lock it waits for only every few seconds (NFSv4.0's backs off to 30 s).
  // The child is gone either way.
  template <typename Try>
  int finish(Clock::time_point deadline, Try&& try_now) {
    constexpr int kTryEveryMs = 100;
    for (;;) {
      struct pollfd ended {pidfd_.get(), POLLIN, 0};
      const int ready = ::poll(&ended, 1, std::min(ms_left(deadline), kTryEveryMs));
      if (ready > 0) return reap();
      if (ready < 0 && errno == EINTR) continue;
      const bool locked = ready == 0 && try_now();
      if (ready == 0 && !locked && Clock::now() < deadline) continue;
      // Locked by this process's own try, the deadline, or poll itself
      // failed: the child is ended; what it got before is this process's.
      end_child();
      return locked ? 0 : ETIMEDOUT;
    }
  }

  ~LockWaiter() {
    if (pid_ > 0) end_child();
  }

 private:
  void end_child() {
    ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
    reap();
  }

  // The child's errno, reaped; ETIMEDOUT when it was killed.
  int reap() {
    siginfo_t info {};
    while (::waitid(kWaitByPidfd, static_cast<id_t>(pidfd_.get()), &info, WEXITED | __WALL) != 0 &&
           errno == EINTR) {
    }
    pid_ = 0;
    return info.si_code == CLD_EXITED ? info.si_status : ETIMEDOUT;
  }

  // fork(2) but for the descriptor table, which the child shares, with a
  // pidfd and no exit signal. clone3 first; clone where a seccomp filter
  // answers clone3 with ENOSYS (as container runtimes do, for glibc to fall
  // back). -1 when neither will. The parent's pidfd comes back in pidfd.
  static long clone_sharing_descriptors(int& pidfd) {
    struct clone_args args {};
    args.flags = CLONE_FILES | CLONE_PIDFD;
    args.pidfd = reinterpret_cast<std::uintptr_t>(&pidfd);
    args.exit_signal = 0;
    const long pid = ::syscall(SYS_clone3, &args, sizeof args);
    if (pid >= 0 || errno != ENOSYS) return pid;
    // clone's flags carry the exit signal in their low byte (0 here); the
    // pidfd comes back through the parent_tid argument. No new stack: the
    // child runs on its copy of this one, as after fork.
#if defined(__s390__) || defined(__CRIS__)
    return ::syscall(SYS_clone, 0L, CLONE_FILES | CLONE_PIDFD, &pidfd, nullptr, 0L);
#else
    return ::syscall(SYS_clone, CLONE_FILES | CLONE_PIDFD, 0L, &pidfd, nullptr, 0L);
#endif
  }

  pid_t pid_ = 0;
  UniqueFd pidfd_;
};

LockResult wait_in_turn(int fd, struct flock& lock, Clock::time_point deadline, int try_command, int wait_command) {
  LockWaiter waiter;
  if (!waiter.start(fd, lock, wait_command)) return poll_for_lock(fd, lock, deadline, try_command);
  const int why = waiter.finish(deadline, [&] {
    while (::fcntl(fd, try_command, &lock) != 0) {
      if (errno != EINTR) return false;
    }
    return true;
  });
  if (why == 0) return LockResult::Locked;
  if (why == ENOLCK) return LockResult::NoLocks;
  if (why != ETIMEDOUT) {
    errno = why;
    return LockResult::Failed;
  }
  // Killed at the deadline: it may have got the lock just before, and then
  // it is ours. One more try says which, and is the last chance anyway.
  for (;;) {
    if (::fcntl(fd, try_command, &lock) == 0) return LockResult::Locked;
    if (errno != EINTR) break;
  }
  if (errno == ENOLCK) return LockResult::NoLocks;
  if (errno != EAGAIN && errno != EACCES) return LockResult::Failed;
  errno = EAGAIN;
  return LockResult::TimedOut;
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
  const int wait_command = owner == LockOwner::OpenFile ? F_OFD_SETLKW : F_SETLKW;
  return wait_in_turn(fd, lock, Clock::now() + std::chrono::milliseconds(wait_ms), try_command, wait_command);
}
