// The caller hanging up, as a signal: SIGHUP sets a flag and wakes any wait
// through a self-pipe, so a module blocked on the caller ends at once. The
// handler interrupts system calls (no SA_RESTART), so a write blocked on a
// line nobody drains any more comes back too.
#pragma once

// Installs the SIGHUP handler and the self-pipe, ignores SIGPIPE (a closed
// line shows up as EPIPE instead of killing the module) and installs the
// no-op SIGALRM handler that bounded_writes uses. SIGWINCH (the caller's
// window changed size) only wakes a wait through the same pipe, so a module
// waiting for a key can look at the new size. Idempotent; false when the
// self-pipe cannot be made.
bool watch_for_hang_up_signal();

bool hang_up_signalled();
// Read end of the self-pipe (non-blocking); -1 before watching.
int hang_up_wake_fd();
// Empties the self-pipe once its wake-up has been seen.
void drain_hang_up_wake_fd();

// While one lives (and the signal is watched), a periodic SIGALRM interrupts
// any write that blocks, so output to a line that is no longer read gives up
// instead of hanging the module.
class BoundedWrites {
 public:
  explicit BoundedWrites(int interval_ms);
  ~BoundedWrites();
  BoundedWrites(const BoundedWrites&) = delete;
  BoundedWrites& operator=(const BoundedWrites&) = delete;

  bool armed() const { return armed_; }

 private:
  bool armed_ = false;
};
