#include "host/terminal/screen_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "host/terminal/hang_up_signal.h"

namespace {
// DOS colour order (black, blue, green, cyan, red, magenta, brown, grey)
// onto ANSI's (black, red, green, yellow, blue, magenta, cyan, white).
constexpr char kAnsiDigit[8] = {'0', '4', '2', '6', '1', '5', '3', '7'};

void append_number(std::string& out, int value) { out += std::to_string(std::clamp(value, 1, 9999)); }
}  // namespace

std::string ansi_colour_sequence(int attr) {
  const int foreground = attr & 0x0F;
  const int background = (attr >> 4) & 0x07;
  std::string sgr = "\x1b[0;";
  if (foreground & 8) sgr += "1;";
  sgr += '3';
  sgr += kAnsiDigit[foreground & 7];
  if (background != 0) {
    sgr += ";4";
    sgr += kAnsiDigit[background];
  }
  sgr += 'm';
  return sgr;
}

void ScreenWriter::add_raw(std::string_view bytes) {
  if (bytes.empty()) return;
  buffer_.append(bytes);
  last_was_cr_ = bytes.back() == '\r';
}

void ScreenWriter::add_byte(unsigned char byte) {
  if (byte == '\n') {
    add_raw(last_was_cr_ ? "\n" : "\r\n");
  } else if (byte == 0x0C) {
    add_raw(ansi_ ? "\x1b[2J\x1b[H" : "\x0c");
  } else {
    buffer_ += static_cast<char>(byte);
    last_was_cr_ = byte == '\r';
  }
}

void ScreenWriter::flush_if_large() {
  if (buffer_.size() >= kFlushThreshold) flush(hang_up_signalled());
}

void ScreenWriter::put_char(int c) {
  add_byte(static_cast<unsigned char>(c & 0xFF));
  flush_if_large();
}

void ScreenWriter::put_string(const char* s) {
  if (s == nullptr) return;
  put_text(s);
}

void ScreenWriter::put_text(std::string_view text) {
  for (char c : text) add_byte(static_cast<unsigned char>(c));
  flush_if_large();
}

void ScreenWriter::set_color(int attr) {
  if (!ansi_) return;
  add_raw(ansi_colour_sequence(attr));
  flush_if_large();
}

void ScreenWriter::move_cursor(int x, int y) {
  if (!ansi_) return;
  std::string seq = "\x1b[";
  append_number(seq, y);
  seq += ';';
  append_number(seq, x);
  seq += 'H';
  add_raw(seq);
  flush_if_large();
}

void ScreenWriter::clear_to_eol() {
  if (!ansi_) return;
  add_raw("\x1b[K");
  flush_if_large();
}

bool ScreenWriter::flush(bool bounded) {
  using Clock = std::chrono::steady_clock;
  if (gone_ || buffer_.empty()) {
    buffer_.clear();
    return !gone_;
  }
  // Bounded, the descriptor is non-blocking for the flush and every wait for
  // room has the deadline: no timer, no signal.
  auto give_up_at = Clock::time_point::max();
  int blocking_flags = -1;  // the flags to put back
  const auto bound = [&] {
    bounded = true;
    give_up_at = Clock::now() + kBoundedWriteLimit;
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) == 0 && ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) == 0) {
      blocking_flags = flags;
    }
  };
  if (bounded || hang_up_signalled()) bound();
  std::size_t done = 0;
  while (done < buffer_.size()) {
    if (!bounded && hang_up_signalled()) bound();  // the caller went while this flush waited
    if (bounded && Clock::now() >= give_up_at) break;
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    ++write_calls_;
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Wait until the line takes more, or the hang-up's wake-up comes.
      int wait_ms = -1;
      if (bounded) {
        wait_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(give_up_at - Clock::now()).count());
        if (wait_ms <= 0) break;
      }
      pollfd fds[2] = {{fd_, POLLOUT, 0}, {hang_up_wake_fd(), POLLIN, 0}};
      ::poll(fds, fds[1].fd >= 0 ? 2 : 1, wait_ms);
      continue;
    }
    if (n < 0 && (errno == EIO || errno == EPIPE || errno == ECONNRESET)) gone_ = true;
    break;  // any other failure: this output cannot be delivered
  }
  if (blocking_flags >= 0) ::fcntl(fd_, F_SETFL, blocking_flags);
  buffer_.clear();
  return !gone_;
}
