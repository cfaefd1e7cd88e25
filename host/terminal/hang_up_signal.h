// The caller hanging up, as a signal: SIGHUP sets a flag and wakes the
// module's wait through a self-pipe, so a module blocked on the caller ends
// at once. The handler interrupts system calls (no SA_RESTART), so a write
// blocked on a line nobody drains any more comes back too. SIGWINCH comes
// through the same pipe: one mechanism for both, and no timer signal.
#pragma once

// Installs the SIGHUP handler and the self-pipe and ignores SIGPIPE (a
// closed line shows up as EPIPE instead of killing the module). SIGWINCH
// (the caller's window changed size) only wakes a wait through the same
// pipe, so a module waiting for a key can look at the new size. Idempotent;
// false when the self-pipe cannot be made.
bool watch_for_hang_up_signal();

bool hang_up_signalled();
// Read end of the self-pipe (non-blocking); -1 before watching.
int hang_up_wake_fd();
// Empties the self-pipe once its wake-up has been seen.
void drain_hang_up_wake_fd();
