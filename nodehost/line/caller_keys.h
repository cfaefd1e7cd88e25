// Key presses for the host's own prompts (login, the main menu), read from
// the caller's line one byte at a time, so that whatever the caller typed
// ahead stays on the line for the next module to read.
#pragma once

#include <chrono>
#include <optional>

#include "host/terminal/key_reader.h"
#include "nodehost/line/line_wait.h"
#include "nodehost/line/terminal_reports.h"

class CallerLine;

class CallerKeys {
 public:
  using Clock = std::chrono::steady_clock;
  explicit CallerKeys(CallerLine& line) : line_(line) {}

  // The next key (a byte, or a KeyReader code of 256 and up for a cursor or
  // function key; a terminal's report, such as a cursor position, is none),
  // or a LineWait value: waits until deadline (kTimedOut), or
  // for ever without one; kLineEnded when the caller is gone, kResized (with
  // wake_on_resize) for a new screen size. With wake_fd (not -1), also no
  // longer than until it is readable (kWoken).
  int next_key(std::optional<Clock::time_point> deadline = std::nullopt, bool wake_on_resize = false, int wake_fd = -1);

 private:
  CallerLine& line_;
  KeyReader reader_;
  TerminalReports reports_;
};
