// The signals that concern a caller's line, turned into flags and a wake-up
// byte on a pipe, so that a poll() loop sees them without races:
// SIGHUP, SIGTERM, SIGINT and SIGQUIT end the line; SIGCHLD means a module
// may have exited; SIGWINCH means the caller's window changed size.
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

}  // namespace line_signals
