#include "nodehost/loop/event_loop.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "nodehost/loop/late_hang_up.h"

namespace {

using namespace std::chrono_literals;
using Clock = EventLoop::Clock;

struct Pipe {
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  void put(char c) { ASSERT_EQ(::write(fds[1], &c, 1), 1); }
  char get() {
    char c = 0;
    EXPECT_EQ(::read(fds[0], &c, 1), 1);
    return c;
  }
  int fds[2] = {-1, -1};
};

// Timers fire in the order of their times, a repeating one again and again,
// and a removed one never.
TEST(EventLoop, TimersFireInTheirOrderAndRemovedOnesNever) {
  EventLoop loop;
  std::string fired;
  const auto now = Clock::now();
  loop.at(now + 30ms, [&] { fired += 'c'; });
  loop.at(now + 10ms, [&] { fired += 'a'; });
  const EventLoop::Id gone = loop.at(now + 20ms, [&] { fired += 'x'; });
  loop.at(now + 20ms, [&] { fired += 'b'; });
  int ticks = 0;
  const EventLoop::Id tick = loop.every(5ms, [&] { ++ticks; });
  loop.remove(gone);
  EXPECT_TRUE(loop.run_until([&] { return fired.size() == 3; }, now + 10s));
  EXPECT_EQ(fired, "abc");
  EXPECT_GE(ticks, 2);
  loop.remove(tick);
  const int before = ticks;
  EXPECT_FALSE(loop.run_until([] { return false; }, Clock::now() + 20ms));
  EXPECT_EQ(ticks, before);
}

// A signal the loop serves comes as an event, not as a handler, however
// often it was sent before the wait; one it does not serve is left alone.
TEST(EventLoop, ServedSignalsComeAsEvents) {
  EventLoop loop;
  int hang_ups = 0;
  int resizes = 0;
  loop.on_signal(SIGHUP, [&] { ++hang_ups; });
  loop.on_signal(SIGWINCH, [&] { ++resizes; });
  ::kill(::getpid(), SIGHUP);  // blocked: it waits for the loop and does not end the test
  ::kill(::getpid(), SIGWINCH);
  EXPECT_TRUE(loop.run_until([&] { return hang_ups == 1 && resizes == 1; }, Clock::now() + 10s));
  sigset_t now_blocked;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &now_blocked);
  EXPECT_EQ(sigismember(&now_blocked, SIGHUP), 1);
}

TEST(EventLoop, TheSignalMaskIsAsBeforeOnceTheLoopEnds) {
  sigset_t before;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &before);
  { EventLoop loop; }
  sigset_t after;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &after);
  for (int signo : EventLoop::kSignals) EXPECT_EQ(sigismember(&after, signo), sigismember(&before, signo)) << signo;
}

// The hang-up's SIGHUP may come after the call has already ended on the
// line's own hang-up: pending as the loop ends, it must not end the process
// by its default action. In a child, whose end is what is looked at.
TEST(EventLoop, AHangUpSignalLeftWhenTheCallEndsIsNoFailure) {
  for (const bool guarded : {true, false}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      (void)::signal(SIGHUP, SIG_DFL);
      {
        EventLoop loop;
        if (guarded) {
          const LateHangUpIgnored late_hang_up;
          ::kill(::getpid(), SIGHUP);
        } else {
          ::kill(::getpid(), SIGHUP);
        }
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (guarded) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP) << "without the guard the fault shows: " << status;
    }
  }
}

// A callback that waits in the loop itself (a write to a slow caller) is not
// entered again meanwhile, while everything else is still served; one may
// remove itself, and the loop asks each watch what it waits for every time.
TEST(EventLoop, ACallbackThatWaitsIsNotReenteredAndOthersGoOn) {
  EventLoop loop;
  Pipe first, second;
  int depth = 0, deepest = 0, first_calls = 0;
  bool second_seen = false;
  loop.watch(first.fds[0], POLLIN, [&](short) {
    ++first_calls;
    deepest = std::max(deepest, ++depth);
    first.get();
    second.put('y');
    loop.run_until([&] { return second_seen; }, Clock::now() + 10s);
    --depth;
  });
  EventLoop::Id second_id = 0;
  second_id = loop.watch(second.fds[0], POLLIN, [&](short) {
    second.get();
    second_seen = true;
    loop.remove(second_id);
  });
  first.put('x');
  first.put('x');  // still readable while the first call runs
  EXPECT_TRUE(loop.run_until([&] { return first_calls == 2; }, Clock::now() + 10s));
  EXPECT_EQ(deepest, 1);
  EXPECT_TRUE(second_seen);

  bool wanted = false;
  int reads = 0;
  Pipe asked;
  asked.put('z');
  loop.watch(
      asked.fds[0], [&] { return static_cast<short>(wanted ? POLLIN : 0); },
      [&](short) {
        asked.get();
        ++reads;
      });
  loop.run_until([] { return false; }, Clock::now() + 20ms);
  EXPECT_EQ(reads, 0);
  wanted = true;
  EXPECT_TRUE(loop.run_until([&] { return reads == 1; }, Clock::now() + 10s));
}

}  // namespace
