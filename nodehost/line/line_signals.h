// The signals that concern a caller's line, turned into flags and a wake-up
// byte on a pipe, so that a poll() loop sees them without races:
// SIGHUP, SIGTERM, SIGINT and SIGQUIT end the line; SIGCHLD means a module
// may have exited; SIGWINCH means the caller's window changed size; SIGALRM
// only interrupts a blocked write (WriteAlarm).
// SIGPIPE is ignored, so a dropped socket shows up as a failed write.
#pragma once

namespace line_signals {

// Installs the handlers once per process; later calls do nothing.
void install();

// Readable whenever one of the signals arrived since the last drain_wake().
int wake_fd();
void drain_wake();

bool line_end_requested();     // stays set once set
bool take_child_changed();     // clears the flag
bool take_window_changed();    // clears the flag

// For a child about to exec: the dispositions and mask a fresh program expects.
// Only async-signal-safe calls.
void reset_for_exec();

// While one lives, a periodic SIGALRM interrupts a write that blocks, so the
// writer can look at the time and give up on a caller who stopped reading.
// The signal does nothing else and sets no flag.
class WriteAlarm {
 public:
  explicit WriteAlarm(int interval_ms);
  ~WriteAlarm();
  WriteAlarm(const WriteAlarm&) = delete;
  WriteAlarm& operator=(const WriteAlarm&) = delete;

 private:
  bool armed_ = false;
};

}  // namespace line_signals
