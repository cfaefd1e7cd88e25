// A session's share of the sweeping: every round, on the session's own
// event loop, it looks whether it is this session's turn (SweepTurn: the
// board's one sweeper sweeps every round, the others only try to take
// its turn) and sweeps if so. Whatever the session is waiting for (a key at the menu, a
// module, a pause) the sweep is served, and the caller's screen is never
// touched.
//
// The round is kSweepInterval for the sweeper and its deputy, and for every
// session that may not rest; one that may (its watch hears every writer of
// its node's files, so nothing it looks for needs looking at every second)
// and is neither looks only every long round: on a full board the sessions
// then wake a tenth as often.
#pragma once

#include <chrono>
#include <functional>

#include "nodehost/loop/event_loop.h"
#include "nodehost/nodes/node_claim.h"
#include "nodehost/nodes/node_sweep.h"
#include "nodehost/system/system_config.h"

// The round of a session that neither sweeps nor stands by, while it may
// rest: a node lost under it (only a network file system takes one, or a
// hand at the files) is found within one.
inline constexpr std::chrono::milliseconds kLongRound{10000};

class SweepTimer {
 public:
  // The system and the loop must outlive it. after_look, when given, runs
  // after every look, swept or not (the session's other regular work).
  // may_sweep, when given, is asked when the turn is this session's: one
  // that has lost its node leaves the table, and the turn, alone. may_rest,
  // when given, is asked after every look whether the next may wait
  // long_round (when the session neither sweeps nor stands by); without
  // it, every look is interval after the one before.
  SweepTimer(EventLoop& loop, const System& system, std::chrono::milliseconds interval = kSweepInterval,
             std::function<void()> after_look = {}, std::function<bool()> may_sweep = {},
             std::function<bool()> may_rest = {}, std::chrono::milliseconds long_round = kLongRound);
  ~SweepTimer();
  SweepTimer(const SweepTimer&) = delete;
  SweepTimer& operator=(const SweepTimer&) = delete;

  // Whether this session is the board's sweeper now; its deputy.
  bool sweeping() const { return turn_.holding(); }
  bool standing_by() const { return turn_.deputy(); }
  // Whether the next look is a long round away.
  bool resting() const { return resting_; }

 private:
  void look();

  EventLoop& loop_;
  const System& system_;
  std::function<void()> after_look_;
  std::function<bool()> may_sweep_;
  std::function<bool()> may_rest_;
  std::chrono::milliseconds long_round_;
  SweepTurn turn_;
  bool failing_ = false;  // said once, not every round
  bool resting_ = false;
  EventLoop::Id timer_ = 0;
};
