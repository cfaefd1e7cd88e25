#include "nodehost/session/sweep_timer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

SweepTimer::SweepTimer(EventLoop& loop, const System& system, std::chrono::milliseconds interval,
                       std::function<void()> after_look)
    : loop_(loop), system_(system), after_look_(std::move(after_look)), interval_(interval) {
  timer_ = loop_.every(interval, [this] { look(); });
}

SweepTimer::~SweepTimer() { loop_.remove(timer_); }

// Half an interval more than the sweeper's own period: its next sweep comes
// first even when its wake-up is late on a busy machine, so the others do
// not wake twice for one look.
void SweepTimer::postpone() { loop_.reschedule(timer_, EventLoop::Clock::now() + interval_ + interval_ / 2); }

void SweepTimer::look() {
  if (turn_.due(system_.path)) {
    int swept = kClaimFailed;
    std::string why;
    try {
      swept = sweep_dead_sessions(system_);
      if (swept == kClaimFailed) why = std::strerror(errno);
    } catch (const std::exception& error) {
      why = error.what();
    }
    turn_.swept(system_.path);
    if (swept == kClaimFailed && !failing_) {
      std::fprintf(stderr, "nodehost: cannot sweep the node table %s%s: %s\n", system_.path.c_str(),
                   kOnlineFileName, why.c_str());
    }
    failing_ = swept == kClaimFailed;
  }
  if (after_look_) after_look_();
}
