// The demo's simulated callers, each in a process of its own, as every real
// node is. They run until the crowd is stopped or dropped, and never outlive
// the process that started them: the end of a pipe only that process holds
// tells them to leave, and should it die without closing the pipe the kernel
// sends them SIGTERM (as do Ctrl-C, SIGTERM and SIGHUP sent to them).
// Either way each announces its logoff and frees its node before it exits.
#pragma once

#include <sys/types.h>

#include <vector>

#include "host/unique_fd.h"
#include "nodehost/demo/simulated_caller.h"
#include "nodehost/loop/event_loop.h"

class CallerCrowd {
 public:
  CallerCrowd() = default;
  ~CallerCrowd();
  CallerCrowd(const CallerCrowd&) = delete;
  CallerCrowd& operator=(const CallerCrowd&) = delete;

  // Starts a process for each caller and returns once every one has taken
  // its node (or found it busy and left). Returns how many are on. Throws
  // std::system_error when no process can be made. Callers of an earlier
  // start are stopped first.
  int start(const std::vector<SimulatedCallerSetup>& setups);

  // Tells every caller to log off and waits until all have exited; one that
  // has not left after a few seconds is killed.
  void stop();

  const std::vector<pid_t>& pids() const { return pids_; }

 private:
  std::vector<pid_t> pids_;
  UniqueFd stop_fd_;  // write end; closing it tells the callers to leave
};

// The life of one simulated caller process, after its node is taken: ticks,
// waiting in the process's loop, until stop_fd reaches its end or a stop
// signal comes, then logs off.
void run_simulated_caller(EventLoop& loop, SimulatedCaller& caller, int stop_fd);
