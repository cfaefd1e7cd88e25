// The editing rules of a caller's line input, fed one key at a time: it
// keeps the text, says what to echo, and knows when the line is finished.
// No control byte is ever taken into the text, so nobody can plant escape
// sequences in what is later shown on another caller's screen.
#pragma once

#include <string>

class LineEditor {
 public:
  // mode 3: digits only; any other mode: printable ASCII 32-126 and CP437 128-255.
  LineEditor(int max, int mode) : max_(max < 0 ? 0 : max), digits_only_(mode == 3) {}

  // Takes one key press; the bytes to show the caller are appended to echo.
  // True when the key finished the line (Enter: CR or LF). Backspace and DEL
  // rub out the last character; keys of 256 and above are ignored.
  bool take(int key, std::string& echo);

  const std::string& text() const { return text_; }

 private:
  bool accepts(int key) const;

  std::size_t max_;
  bool digits_only_;
  std::string text_;
};
