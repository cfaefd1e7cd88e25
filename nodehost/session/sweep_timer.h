// A session's share of the sweeping: every interval, on the session's own
// event loop, it looks whether it is this session's turn (SweepTurn) and
// sweeps if so. Whatever the session is waiting for (a key at the menu, a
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
  SweepTimer(EventLoop& loop, const System& system, std::chrono::milliseconds interval = kSweepInterval,
             std::function<void()> after_look = {});
  ~SweepTimer();
  SweepTimer(const SweepTimer&) = delete;
  SweepTimer& operator=(const SweepTimer&) = delete;

  // The session has just looked at the node's files for another reason (a
  // change in the system directory woke it): the next look is an interval
  // and a half from now. With many sessions on, one sweeps every interval
  // and the others wake only for the change its sweep makes, once, not
  // twice; should it stop, their own looks come again within an interval
  // and a half.
  void postpone();

 private:
  void look();

  EventLoop& loop_;
  const System& system_;
  std::function<void()> after_look_;
  SweepTurn turn_;
  bool failing_ = false;  // said once, not every second
  std::chrono::milliseconds interval_;
  EventLoop::Id timer_ = 0;
};
