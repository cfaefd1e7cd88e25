// A session's share of the sweeping: every interval, on the session's own
// event loop, it looks whether it is this session's turn (SweepTurn: the
// board's one sweeper sweeps every interval, the others only try to take
// its turn) and sweeps if so. Whatever the session is waiting for (a key at the menu, a
// module, a pause) the sweep is served, and the caller's screen is never
// touched.
#pragma once

#include <chrono>
#include <functional>

#include "nodehost/loop/event_loop.h"
#include "nodehost/session/node_claim.h"
#include "nodehost/session/node_sweep.h"
#include "nodehost/system/system_config.h"

class SweepTimer {
 public:
  // The system and the loop must outlive it. after_look, when given, runs
  // after every look, swept or not (the session's other once-a-second work).
  // may_sweep, when given, is asked when the turn is this session's: one
  // that has lost its node leaves the table, and the turn, alone.
  SweepTimer(EventLoop& loop, const System& system, std::chrono::milliseconds interval = kSweepInterval,
             std::function<void()> after_look = {}, std::function<bool()> may_sweep = {});
  ~SweepTimer();
  SweepTimer(const SweepTimer&) = delete;
  SweepTimer& operator=(const SweepTimer&) = delete;

  // Whether this session is the board's sweeper now.
  bool sweeping() const { return turn_.holding(); }

 private:
  void look();

  EventLoop& loop_;
  const System& system_;
  std::function<void()> after_look_;
  std::function<bool()> may_sweep_;
  SweepTurn turn_;
  bool failing_ = false;  // said once, not every second
  EventLoop::Id timer_ = 0;
};
