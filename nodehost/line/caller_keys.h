// Key presses for the host's own prompts (login, the main menu), read from
// the caller's line one byte at a time, so that whatever the caller typed
// ahead stays on the line for the next module to read.
#pragma once

#include <chrono>
#include <optional>

#include "host/terminal/key_reader.h"

class CallerLine;

class CallerKeys {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kTimedOut = -1;   // the deadline passed
  static constexpr int kLineEnded = -2;  // the caller is gone
  static constexpr int kResized = -3;    // with wake_on_resize: the caller's screen size changed
  static constexpr int kWoken = -4;      // wake_fd is readable

  explicit CallerKeys(CallerLine& line) : line_(line) {}

  // The next key (a byte, or a KeyReader code of 256 and up for a cursor or
  // function key); waits until deadline, or for ever without one.
  // With wake_fd (not -1), also no longer than until it is readable.
  int next_key(std::optional<Clock::time_point> deadline = std::nullopt, bool wake_on_resize = false,
               int wake_fd = -1);

 private:
  CallerLine& line_;
  KeyReader reader_;
};
