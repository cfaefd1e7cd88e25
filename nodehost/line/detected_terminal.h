// What was learnt of a caller's terminal when the line opened: whether it
// understands ANSI, its character set and its screen size. It decides the
// call: the conversion on the line, the user record's ANSI flag the modules
// see, and the layout.
#pragma once

#include <string>

#include "host/screen_size.h"
#include "nodehost/line/charset.h"

// What a system's configuration asks for: auto asks each caller's terminal;
// plain never sends a caller ANSI; ansi always does (unless the user's
// record says plain).
enum class AnsiChoice { Auto, Ansi, Plain };

struct DetectedTerminal {
  bool ansi = false;
  Charset charset = Charset::Cp437;
  ScreenSize size;
  bool size_reported = false;  // size came from the terminal, not the 80x24 default
};

// "ansi, utf8, 25x80" (rows x columns), as the event log names it.
std::string describe(const DetectedTerminal& terminal);
