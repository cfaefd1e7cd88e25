// Tells what the caller typed from what their terminal sends of itself:
// answers to a question (a cursor position, device attributes, a status, a
// window's size or place, a mode) and focus events. A caller away from the
// keyboard whose terminal keeps reporting has typed nothing, so only typing
// keeps a caller on past the idle limit.
//
// Reports are escape sequences as keys are, and a key may start the same
// way (ESC [ is an arrow or function key too), so a sequence is judged when
// it ends, by its final byte and parameters:
//
//   ESC [ r ; c R        cursor position (also ESC [ ? r ; c ; p R)
//   ESC [ ? ... c        device attributes (also ESC [ > ... c, ESC [ = ... c)
//   ESC [ ... n          status
//   ESC [ ... t          window size or place
//   ESC [ ... $ y        a mode's state
//   ESC [ I, ESC [ O     focus in, focus out
//
// Everything else is a key. The sequences end where KeyReader's do, so one
// judged a report is exactly one key there. A lone ESC is the Escape key
// when nothing follows it in the same piece of input: a terminal writes a
// report whole.
#pragma once

#include <string>
#include <string_view>

class TerminalReports {
 public:
  enum class Seen {
    Nothing,    // a NUL, or a byte inside a sequence not yet ended
    Typing,     // the byte ended a key (or a sequence that was none)
    ReportEnd,  // the byte ended a terminal report
  };

  Seen take(unsigned char byte);
  // Whether the bytes, one piece of input, hold any typing.
  bool typed_in(std::string_view bytes);
  // The wait after a lone ESC is over: it was the Escape key.
  void escape_wait_over();

 private:
  enum class State { Plain, Escape, Csi, Ss3, LinuxFunction };
  // Long enough for every report's parameters (device attributes run to
  // some 40 bytes); past it a sequence is no report.
  static constexpr std::size_t kMaxParams = 64;

  Seen plain(unsigned char byte);
  bool report(unsigned char final) const;

  State state_ = State::Plain;
  std::string params_;
  std::string intermediates_;
  bool overlong_ = false;
};
