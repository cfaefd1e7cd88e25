// Waiting for a lock another holder has: the wait ends when it is let go,
// or after the time given, and never takes a signal or a timer to end;
// waiters all get it once it is let go, and a rush of them all get it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/node_file_access.h"
#include "tests/support/system_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A child process that, rounds times, takes path's lock (waiting at most
// wait_ms), writes its mark to path's end, holds the lock for hold and lets
// go; it exits 0 when it got the lock every time. Given found_held, it first
// tries once without waiting, and writes a byte there when the lock was held.
pid_t start_taker(const std::string& path, char mark, int wait_ms, std::chrono::microseconds hold, int rounds = 1,
                  int found_held = -1) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Copies of the holder's descriptor would keep its lock alive.
  if (found_held > 3) ::close_range(3, static_cast<unsigned>(found_held) - 1, 0);
  ::close_range(found_held >= 3 ? static_cast<unsigned>(found_held) + 1 : 3, ~0U, 0);
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  if (found_held >= 0 && (fd < 0 || lock_whole_file(fd, F_WRLCK, 0, LockOwner::OpenFile) != LockResult::TimedOut ||
                          ::write(found_held, "h", 1) != 1)) {
    ::_exit(3);
  }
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
  }
  sigset_t after;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &after);
  for (int signo = 1; signo < SIGRTMAX; ++signo) {
    EXPECT_EQ(sigismember(&after, signo), sigismember(&before, signo)) << "signal " << signo;
  }
}

// Waiters each known to have found the lock held: when the holder lets go,
// every one of them gets it, once.
TEST(LockWait, WaitersThatFoundTheLockHeldAllGetItWhenItIsLetGo) {
  SystemDir dir;
  dir.write("TABLE", "");
  const std::string path = dir.file("TABLE");
  const int holder = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(lock_whole_file(holder, F_WRLCK, 0, LockOwner::OpenFile), LockResult::Locked);
  const std::string marks = "ABCDEF";
  std::vector<pid_t> takers;
  for (const char mark : marks) {
    int found_held[2];
    ASSERT_EQ(::pipe(found_held), 0);
    takers.push_back(start_taker(path, mark, 60'000, 1ms, 1, found_held[1]));
    ::close(found_held[1]);
    char ignored;
    ASSERT_EQ(::read(found_held[0], &ignored, 1), 1) << "taker " << mark << " never found the lock held";
    ::close(found_held[0]);
  }
  ::close(holder);
  for (const pid_t taker : takers) EXPECT_EQ(exit_status(taker), 0);
  std::string taken = dir.read("TABLE");
  std::sort(taken.begin(), taken.end());
  EXPECT_EQ(taken, marks);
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
  takers.reserve(kTakers);
  for (int i = 0; i < kTakers; ++i) takers.push_back(start_taker(path, 'x', kTableWaitLimitMs, 2ms, kRounds));
  int got = 0;
  for (const pid_t taker : takers) got += exit_status(taker) == 0 ? 1 : 0;
  EXPECT_EQ(got, kTakers);
  EXPECT_EQ(dir.read("TABLE"), std::string(std::size_t{kTakers} * kRounds, 'x'));
}

}  // namespace
