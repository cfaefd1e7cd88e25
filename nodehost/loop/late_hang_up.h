// A call's hang-up comes twice: the line reads as hung up, and the kernel
// sends SIGHUP, which may come a moment later (the hanging-up side can be
// preempted in between). When the call ended on the first, the second may
// still be on its way as the loop ends and lifts its signal mask, and
// SIGHUP's default action would then end the process with a failure after
// an orderly logoff. Made right after the call's loop, so that it is
// undone before the loop: from the loop's end on, SIGHUP is ignored (one
// already pending is discarded with it). Only for a process that has
// nothing left to do but exit once its call is over.
#pragma once

#include <signal.h>

class LateHangUpIgnored {
 public:
  LateHangUpIgnored() = default;
  ~LateHangUpIgnored() { (void)::signal(SIGHUP, SIG_IGN); }
  LateHangUpIgnored(const LateHangUpIgnored&) = delete;
  LateHangUpIgnored& operator=(const LateHangUpIgnored&) = delete;
};
