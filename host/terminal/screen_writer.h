// The caller's screen as a byte stream: output is gathered in memory and
// written out in large writes, only when the module is about to wait for the
// caller (or the buffer grows large), never a write per call.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

// The SGR sequence for a DOS text attribute (background * 16 + foreground):
// ESC[0;3Fm, ESC[0;1;3Fm for the bright colours 8-15, and ";4B" for a
// background other than black. Bit 7 (blink) is ignored.
std::string ansi_colour_sequence(int attr);

class ScreenWriter {
 public:
  // Gathered output is written once this much is waiting, so a module that
  // never waits still reaches the caller and memory stays bounded.
  static constexpr std::size_t kFlushThreshold = std::size_t{64} * 1024;
  // How long a bounded flush may wait for the line to take its bytes.
  static constexpr std::chrono::milliseconds kBoundedWriteLimit{500};

  ScreenWriter(int fd, bool ansi) : fd_(fd), ansi_(ansi) {}

  // "\n" goes out as CR LF unless a CR was the last byte; a form feed clears
  // the screen and homes the cursor.
  void put_char(int c);
  void put_string(const char* s);
  void put_text(std::string_view text);
  // ANSI callers only; nothing for the others.
  void set_color(int attr);
  void move_cursor(int x, int y);
  void clear_to_eol();

  // Writes everything gathered. With bounded set (used once the caller has
  // gone, and taken up when the hang-up signal comes during the flush), a
  // line that takes nothing more is given up after kBoundedWriteLimit. False
  // once the line has gone (EIO, EPIPE, ECONNRESET); from then on output is
  // dropped.
  bool flush(bool bounded = false);

  bool line_gone() const { return gone_; }
  std::size_t pending_bytes() const { return buffer_.size(); }
  int write_calls() const { return write_calls_; }

 private:
  void add_byte(unsigned char byte);
  void add_raw(std::string_view bytes);
  void flush_if_large();

  int fd_;
  bool ansi_;
  bool gone_ = false;
  bool last_was_cr_ = false;
  int write_calls_ = 0;
  std::string buffer_;
};
