#include "nodehost/login/password_check_slots.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "nodehost/login/place_locks.h"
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

// Past the slots and the waiting places, a caller is turned away at once;
// one who leaves while waiting gives the place up within a round.
TEST_F(CheckSlots, WaitingIsBoundedAndEndsWithTheCaller) {
  const auto forever = Clock::now() + std::chrono::hours(1);
  const PasswordCheckSlot running(path(), forever, {}, 1, 1);
  ASSERT_EQ(running.turn(), CheckTurn::Held);

  std::atomic<bool> waiter_wanted{true};
  std::atomic<bool> waiting{false};
  std::thread waiter([&] {
    const PasswordCheckSlot slot(
        path(), forever,
        [&] {
          waiting = true;
          return waiter_wanted.load();
        },
        1, 1);
    EXPECT_EQ(slot.turn(), CheckTurn::Abandoned);
  });
  while (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(PasswordCheckSlot(path(), forever, {}, 1, 1).turn(), CheckTurn::Busy);
  waiter_wanted = false;
  waiter.join();  // within a round of the slot wait, not the hour
  // Its waiting place is free again.
  EXPECT_EQ(PasswordCheckSlot(path(), Clock::now() + std::chrono::milliseconds(50), {}, 1, 1).turn(),
            CheckTurn::TimedOut);
}

// A lock file that cannot hold the limit stops the check with an error
// naming the file, never lets it run unbounded.
TEST_F(CheckSlots, AnUnusableLockFileIsAnErrorNamingIt) {
  ASSERT_EQ(::mkdir(dir.file("planted").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir.file("planted/PWCHECK.LCK").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir.file("fifo").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(dir.file("fifo/PWCHECK.LCK").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir.file("link").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(path().c_str(), dir.file("link/PWCHECK.LCK").c_str()), 0);
  std::vector<std::pair<std::string, std::string>> cases = {
      {dir.file("missing/") + kPasswordCheckLockName, "No such file"},
      {dir.file("planted/") + kPasswordCheckLockName, "Is a directory"},
      {dir.file("fifo/") + kPasswordCheckLockName, "not a plain file"},
      {dir.file("link/") + kPasswordCheckLockName, "symbolic links"},
  };
  if (::geteuid() != 0) {  // root reads whatever the mode says
    ASSERT_EQ(::mkdir(dir.file("closed").c_str(), 0700), 0);
    dir.write("closed/PWCHECK.LCK", "");
    ASSERT_EQ(::chmod(dir.file("closed/PWCHECK.LCK").c_str(), 0), 0);
    cases.emplace_back(dir.file("closed/") + kPasswordCheckLockName, "Permission denied");
  }
  for (const auto& [file, why] : cases) {
    try {
      const PasswordCheckSlot slot(file, Clock::now());
      ADD_FAILURE() << file << " was used";
    } catch (const FileError& error) {
      const std::string what = error.what();
      EXPECT_NE(what.find(file), std::string::npos) << what;
      EXPECT_NE(what.find(why), std::string::npos) << what;
    }
  }
}

}  // namespace
