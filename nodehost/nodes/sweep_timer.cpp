#include "nodehost/nodes/sweep_timer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "nodehost/system/event_log.h"

SweepTimer::SweepTimer(EventLoop& loop, const System& system, std::chrono::milliseconds interval,
                       std::function<void()> after_look, std::function<bool()> may_sweep,
                       std::function<bool()> may_rest, std::chrono::milliseconds long_round)
    : loop_(loop),
      system_(system),
      after_look_(std::move(after_look)),
      may_sweep_(std::move(may_sweep)),
      may_rest_(std::move(may_rest)),
      long_round_(long_round),
      turn_(system.path) {
  // Each session's round falls where its login put it: a full board's
  // sessions spread over the second cost a third less than all woken at
  // the same instant (measured at 999 sessions), though a few dozen gain
  // from waking together. The first look is a short round away even for
  // one that may rest: a board's second session is its deputy at once.
  timer_ = loop_.every(interval, [this] { look(); });
}

SweepTimer::~SweepTimer() { loop_.remove(timer_); }

void SweepTimer::look() {
  // Asked only of the sweeper, so that the others' round stays one lock
  // try; one that may not sweep leaves the turn to the others.
  bool due = turn_.due();
  const bool refused = due && may_sweep_ && !may_sweep_();
  if (refused) {
    turn_.let_go();
    due = false;
  }
  if (due) {
    bool failed = true;
    std::string why;
    try {
      const SettleResult swept = sweep_dead_sessions(system_);
      failed = swept.failed();
      if (failed) why = std::strerror(swept.error);
    } catch (const std::exception& error) {
      why = error.what();
    }
    // To the log, never stderr: over ssh that is the caller's screen.
    if (failed && !failing_) {
      log_file_unusable(system_.settings.log, system_.path + kOnlineFileName, "cannot sweep the node table: " + why);
    }
    failing_ = failed;
  }
  // The sweeper keeps the short round (as does every session, when the
  // locks cannot be tried: each then sweeps), and so does the deputy; one
  // that may not sweep stands by for nobody either.
  resting_ = !due && !refused && may_rest_ && may_rest_() && !turn_.standing_by();
  if (after_look_) after_look_();
  // From the look's end: a repeating timer goes on every interval from there.
  if (resting_) loop_.reschedule(timer_, EventLoop::Clock::now() + long_round_);
}
