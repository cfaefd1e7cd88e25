// What a wait on the caller's line ends with when it is not a byte or a key.
// CallerLine::read_byte and CallerKeys::next_key give the same values, so a
// prompt tests one set whichever it reads; each is negative, never a byte
// (0 to 255) or a KeyReader code (256 and up).
#pragma once

struct LineWait {
  static constexpr int kTimedOut = -1;   // the time ran out
  static constexpr int kLineEnded = -2;  // the caller is gone
  static constexpr int kResized = -3;    // when asked: the caller's screen size changed
  static constexpr int kWoken = -4;      // the other descriptor watched is readable, or the line was woken
};
