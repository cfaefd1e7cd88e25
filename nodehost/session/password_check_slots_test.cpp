#include "nodehost/session/password_check_slots.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "tests/support/system_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

class CheckSlots : public ::testing::Test {
 protected:
  std::string path() const { return dir.file(kPasswordCheckLockName); }
  SystemDir dir;
};

// Slots are held by open file description, so one process can stand for
// several: a fifth check waits while four run and goes on once one ends.
TEST_F(CheckSlots, AFifthCheckWaitsForAFreeSlot) {
  std::vector<std::unique_ptr<PasswordCheckSlot>> running;
  for (int i = 0; i < kPasswordCheckSlots; ++i) {
    running.push_back(std::make_unique<PasswordCheckSlot>(path(), Clock::now()));
    ASSERT_TRUE(running.back()->may_check()) << i;
  }
  EXPECT_FALSE(PasswordCheckSlot(path(), Clock::now() + std::chrono::milliseconds(300)).may_check());

  std::thread ends_one([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    running[2].reset();
  });
  // A generous deadline: the slot comes free long before it.
  const PasswordCheckSlot waiting(path(), Clock::now() + std::chrono::seconds(30));
  ends_one.join();
  EXPECT_TRUE(waiting.may_check());
}

// Processes checking at once, far more than there are slots: never more
// than the slots run together, and every one gets its turn.
TEST_F(CheckSlots, ProcessesAboveTheBoundTakeTurns) {
  constexpr int kProcesses = 12;
  auto* shared = static_cast<std::atomic<int>*>(
      ::mmap(nullptr, 2 * sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(shared, MAP_FAILED);
  std::atomic<int>& now_running = *new (&shared[0]) std::atomic<int>(0);
  std::atomic<int>& most = *new (&shared[1]) std::atomic<int>(0);
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const PasswordCheckSlot slot(path(), Clock::now() + std::chrono::seconds(60));
      if (!slot.may_check()) ::_exit(1);
      const int at_once = ++now_running;
      int seen = most.load();
      while (at_once > seen && !most.compare_exchange_weak(seen, at_once)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the check's work
      --now_running;
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_LE(most.load(), kPasswordCheckSlots);
  EXPECT_GE(most.load(), 1);
  ::munmap(shared, 2 * sizeof(std::atomic<int>));
}

TEST_F(CheckSlots, WithoutALockFileTheCheckStillRuns) {
  const PasswordCheckSlot slot(dir.file("missing/") + kPasswordCheckLockName, Clock::now());
  EXPECT_TRUE(slot.may_check());
}

}  // namespace
