// Waiting for a lock another holder has: the wait ends when it is let go,
// or after the time given, and never takes a signal or a timer to end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "common/node_file_access.h"
#include "tests/support/system_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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

}  // namespace
