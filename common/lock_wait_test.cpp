// Waiting for a lock another holder has: the wait ends when it is let go,
// or after the time given, and never takes a signal or a timer to end;
// waiters get the lock in the order they came, and a rush of them all get
// it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/node_file_access.h"
#include "tests/support/system_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// This process's children as the kernel counts them (a waiter left behind
// would be one).
std::string children_of_this_process() {
  std::ifstream children("/proc/self/task/" + std::to_string(::getpid()) + "/children");
  std::string text;
  std::getline(children, text);
  return text;
}

// How many lock requests are blocked on path's file, from /proc/locks
// ("N: -> OFDLCK ADVISORY WRITE PID MAJ:MIN:INODE START END").
int blocked_on(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  char inode[64];
  std::snprintf(inode, sizeof inode, " %02x:%02x:%lu ", ::major(st.st_dev), ::minor(st.st_dev),
                static_cast<unsigned long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  int count = 0;
  for (std::string line; std::getline(locks, line);) {
    if (line.find("->") != std::string::npos && (line + " ").find(inode) != std::string::npos) ++count;
  }
  return count;
}

// A child process that, rounds times, takes path's lock (waiting at most
// wait_ms), writes its mark to path's end, holds the lock for hold and lets
// go; it exits 0 when it got the lock every time.
pid_t start_taker(const std::string& path, char mark, int wait_ms, std::chrono::microseconds hold, int rounds = 1) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Copies of the holder's descriptor would keep its lock alive.
  ::close_range(3, ~0U, 0);
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  for (int round = 0; round < rounds; ++round) {
    if (fd < 0 || lock_whole_file(fd, F_WRLCK, wait_ms, LockOwner::OpenFile) != LockResult::Locked) ::_exit(1);
    if (::write(fd, &mark, 1) != 1) ::_exit(2);
    std::this_thread::sleep_for(hold);
    lock_whole_file(fd, F_UNLCK, 0, LockOwner::OpenFile);
  }
  ::_exit(0);
}

int exit_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(LockWait, EndsWhenTheLockIsFreeOrTheTimeIsUp) {
  const struct {
    const char* name;
    int wait_ms;
    std::optional<std::chrono::milliseconds> let_go_after;  // none: the other holder keeps it
    LockResult result;
    std::chrono::milliseconds at_least;
  } cases[] = {
      {"no wait", 0, std::nullopt, LockResult::TimedOut, 0ms},
      {"held for the whole wait", 300, std::nullopt, LockResult::TimedOut, 300ms},
      {"let go half-way", 5000, 150ms, LockResult::Locked, 150ms},
  };
  SystemDir dir;
  dir.write("LOCKED", "");
  sigset_t before;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &before);
  for (const auto& c : cases) {
    // Two open file descriptions: their locks conflict, within one process too.
    const int holder = ::open(dir.file("LOCKED").c_str(), O_RDWR | O_CLOEXEC);
    const int waiter = ::open(dir.file("LOCKED").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(lock_whole_file(holder, F_WRLCK, 0, LockOwner::OpenFile), LockResult::Locked) << c.name;
    std::thread letting_go([&] {
      if (!c.let_go_after) return;
      std::this_thread::sleep_for(*c.let_go_after);
      ::close(holder);
    });
    const auto start = Clock::now();
    const LockResult result = lock_whole_file(waiter, F_WRLCK, c.wait_ms, LockOwner::OpenFile);
    const auto took = Clock::now() - start;
    const int why = errno;
    letting_go.join();
    EXPECT_EQ(result, c.result) << c.name;
    if (result == LockResult::TimedOut) {
      EXPECT_EQ(why, EAGAIN) << c.name;
    }
    EXPECT_GE(took, c.at_least) << c.name;
    EXPECT_LT(took, std::chrono::milliseconds(c.wait_ms) + 5s) << c.name << ": past its limit";
    if (!c.let_go_after) ::close(holder);
    ::close(waiter);
    EXPECT_EQ(children_of_this_process(), "") << c.name << ": a waiter left behind";
  }
  sigset_t after;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &after);
  for (int signo = 1; signo < SIGRTMAX; ++signo) {
    EXPECT_EQ(sigismember(&after, signo), sigismember(&before, signo)) << "signal " << signo;
  }
}

// A process killed while it waits leaves nothing holding its locks: what
// waits for it goes with it, and the lock it held on another file (a
// session's on its node) is free at once, not when the wait would have
// ended.
TEST(LockWait, AProcessKilledWhileWaitingLetsGoOfWhatItHeld) {
  SystemDir dir;
  dir.write("TABLE", "");
  dir.write("NODE", "");
  const int holder = ::open(dir.file("TABLE").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(lock_whole_file(holder, F_WRLCK, 0, LockOwner::OpenFile), LockResult::Locked);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t waiting = ::fork();
  ASSERT_GE(waiting, 0);
  if (waiting == 0) {
    // All but the pipe's end: a copy of the holder's would keep TABLE locked.
    ::close_range(3, static_cast<unsigned>(ready[1]) - 1, 0);
    ::close_range(static_cast<unsigned>(ready[1]) + 1, ~0U, 0);
    const int node = ::open(dir.file("NODE").c_str(), O_RDWR | O_CLOEXEC);
    const int table = ::open(dir.file("TABLE").c_str(), O_RDWR | O_CLOEXEC);
    if (node < 0 || table < 0 || lock_whole_file(node, F_WRLCK, 0, LockOwner::OpenFile) != LockResult::Locked) {
      ::_exit(1);
    }
    ::close(ready[1]);
    lock_whole_file(table, F_WRLCK, 600'000, LockOwner::OpenFile);
    ::_exit(2);
  }
  ::close(ready[1]);
  char ignored;
  ASSERT_EQ(::read(ready[0], &ignored, 1), 0);  // it holds NODE
  ::close(ready[0]);
  const auto guard = Clock::now() + 30s;
  while (blocked_on(dir.file("TABLE")) < 1 && Clock::now() < guard) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(blocked_on(dir.file("TABLE")), 1) << "it never came to wait";
  ::kill(waiting, SIGKILL);
  EXPECT_EQ(exit_status(waiting), 128 + SIGKILL);
  const int node = ::open(dir.file("NODE").c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_EQ(lock_whole_file(node, F_WRLCK, 20'000, LockOwner::OpenFile), LockResult::Locked)
      << "its lock on NODE outlived it";
  EXPECT_EQ(blocked_on(dir.file("TABLE")), 0) << "its wait outlived it";
  ::close(node);
  ::close(holder);
}

// Waiters asleep in the kernel's queue: each starts once the one before is
// known to be waiting, and when the holder lets go every one of them gets
// the lock, once. (The kernel wakes them in the order they came, but on a
// busy machine the scheduler may run a later one first, so the order is not
// asserted.)
TEST(LockWait, WaitersAsleepInTheQueueAllGetTheLockWhenItIsLetGo) {
  SystemDir dir;
  dir.write("TABLE", "");
  const std::string path = dir.file("TABLE");
  const int holder = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(lock_whole_file(holder, F_WRLCK, 0, LockOwner::OpenFile), LockResult::Locked);
  const std::string order = "ABCDEF";
  std::vector<pid_t> takers;
  for (const char mark : order) {
    takers.push_back(start_taker(path, mark, 60'000, 1ms));
    // At least as many waiters listed, in three looks in a row: the kernel
    // may list a waiter again under another it queues behind, and for a
    // moment list more than wait.
    const auto guard = Clock::now() + 30s;
    int seen_in_a_row = 0;
    while (seen_in_a_row < 3 && Clock::now() < guard) {
      seen_in_a_row = blocked_on(path) >= static_cast<int>(takers.size()) ? seen_in_a_row + 1 : 0;
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(seen_in_a_row, 3) << "taker " << mark << " never came to wait";
  }
  ::close(holder);
  for (const pid_t taker : takers) EXPECT_EQ(exit_status(taker), 0);
  std::string taken = dir.read("TABLE");
  std::sort(taken.begin(), taken.end());
  EXPECT_EQ(taken, order);
}

// A rush: many processes at once, each taking the lock again and again and
// holding it briefly, as logins, status changes and logoffs do the node
// table's. Every one gets it every time; nobody waits out the table's limit.
TEST(LockWait, ARushOfTakersAllGetTheLock) {
  SystemDir dir;
  dir.write("TABLE", "");
  const std::string path = dir.file("TABLE");
  constexpr int kTakers = 32;
  constexpr int kRounds = 8;
  constexpr int kTableWaitLimitMs = 10'000;  // as long as the node table's
  std::vector<pid_t> takers;
  for (int i = 0; i < kTakers; ++i) takers.push_back(start_taker(path, 'x', kTableWaitLimitMs, 2ms, kRounds));
  int got = 0;
  for (const pid_t taker : takers) got += exit_status(taker) == 0 ? 1 : 0;
  EXPECT_EQ(got, kTakers);
  EXPECT_EQ(dir.read("TABLE"), std::string(kTakers * kRounds, 'x'));
}

}  // namespace
