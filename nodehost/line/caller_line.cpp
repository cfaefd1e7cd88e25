#include "nodehost/line/caller_line.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "nodehost/line/line_signals.h"

namespace {
constexpr int kStallCheckMs = 250;
constexpr std::size_t kPauseKeepLimit = 64 * 1024;

// The handlers go in before the terminal turns raw, so that no signal can end
// the process between the two and leave the terminal raw.
int with_signals_watched(int fd) {
  line_signals::install();
  return fd;
}
// A caller's line that is a TCP connection (handed over by inetd or a
// systemd socket) sends each echo and prompt at once: Nagle's algorithm would
// hold small writes back until the caller's acknowledgement, which a delayed
// ACK makes tens of milliseconds late on every key.
void send_without_delay(int fd) {
  int protocol = 0;
  socklen_t size = sizeof protocol;
  if (::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &size) != 0 || protocol != IPPROTO_TCP) return;
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}
}  // namespace

CallerLine::CallerLine(int in_fd, int out_fd, std::vector<std::unique_ptr<LineFilter>> filters)
    : in_fd_(with_signals_watched(in_fd)), out_fd_(out_fd), raw_(in_fd_), filters_(std::move(filters)) {
  send_without_delay(out_fd_);
  for (auto& filter : filters_) {
    const std::string opening = filter->opening();
    if (!opening.empty()) write_raw(opening);
  }
}

ScreenSize CallerLine::screen_size() const {
  if (reported_size_) return *reported_size_;
  for (int fd : {in_fd_, out_fd_}) {
    struct winsize size {};
    if (::isatty(fd) != 0 && ::ioctl(fd, TIOCGWINSZ, &size) == 0) return plausible_screen_size(size.ws_row, size.ws_col);
  }
  if (detected_ && detected_->size_reported) return detected_->size;
  return {};
}

std::optional<std::string> CallerLine::terminal_type() const {
  for (const auto& filter : filters_) {
    if (auto type = filter->reported_terminal_type()) return type;
  }
  return std::nullopt;
}

bool CallerLine::take_reported_size_changed() {
  const bool was = reported_size_changed_;
  reported_size_changed_ = false;
  return was;
}

bool CallerLine::take_resized() {
  const bool signalled = line_signals::take_window_changed();
  const bool reported = take_reported_size_changed();
  return signalled || reported;
}

void CallerLine::read_from_caller() {
  if (input_ended_) return;
  char buffer[16384];
  const ssize_t n = ::read(in_fd_, buffer, sizeof buffer);
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN) return;
    input_ended_ = true;  // EIO after the terminal hung up, ECONNRESET, ...
    return;
  }
  if (n == 0) {
    input_ended_ = true;
    return;
  }
  std::string data(buffer, static_cast<std::size_t>(n));
  if (input_observer_) input_observer_();
  for (auto& filter : filters_) {
    std::string inward;
    std::string reply;
    filter->from_caller(data, inward, reply);
    if (!reply.empty()) write_raw(reply);
    data = std::move(inward);
    if (filter->broken()) input_ended_ = true;
    if (const auto size = filter->reported_screen_size(); size && size != reported_size_) {
      reported_size_ = size;
      reported_size_changed_ = true;
    }
  }
  pending_ += data;
}

std::string CallerLine::take_input() {
  std::string taken = pending_.substr(pending_at_);
  pending_.clear();
  pending_at_ = 0;
  return taken;
}

void CallerLine::put_back(std::string_view bytes) {
  if (bytes.empty()) return;
  pending_ = std::string(bytes) + pending_.substr(pending_at_);
  pending_at_ = 0;
}

bool CallerLine::pause(std::chrono::milliseconds time) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + time;
  for (;;) {
    if (hung_up()) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return true;
    // Enough kept for any prompt; past that the caller's bytes wait in the
    // kernel, so a flood during the wait costs no memory.
    const bool room = pending_.size() - pending_at_ < kPauseKeepLimit;
    struct pollfd fds[2] = {{line_signals::wake_fd(), POLLIN, 0}, {in_fd_, POLLIN, 0}};
    const int ready = ::poll(fds, room ? 2 : 1, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) return false;
    if (fds[0].revents != 0) line_signals::drain_wake();
    if (room && fds[1].revents != 0) read_from_caller();
  }
}

int CallerLine::read_byte(int timeout_ms, bool wake_on_resize, int also_fd) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    if (has_input()) {
      const auto byte = static_cast<unsigned char>(pending_[pending_at_++]);
      if (pending_at_ == pending_.size()) {
        pending_.clear();
        pending_at_ = 0;
      }
      return byte;
    }
    if (hung_up()) return kLineEnded;
    if (wake_on_resize && take_resized()) return kResized;
    int wait_ms = -1;
    if (timeout_ms >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return kNoInput;
      wait_ms = static_cast<int>(left);
    }
    struct pollfd fds[3] = {{in_fd_, POLLIN, 0}, {line_signals::wake_fd(), POLLIN, 0}, {also_fd, POLLIN, 0}};
    const int ready = ::poll(fds, also_fd >= 0 ? 3 : 2, wait_ms);
    if (ready < 0 && errno != EINTR) return kLineEnded;
    if (fds[1].revents != 0) line_signals::drain_wake();
    if (fds[0].revents != 0) read_from_caller();
    if (also_fd >= 0 && fds[2].revents != 0 && !has_input()) return kWoken;
  }
}

bool CallerLine::write(std::string_view text) {
  if (filters_.empty()) return write_raw(text);
  std::string current(text);
  for (auto it = filters_.rbegin(); it != filters_.rend(); ++it) {
    scratch_.clear();
    (*it)->to_caller(current, scratch_);
    current.swap(scratch_);
  }
  return write_raw(current);
}

bool CallerLine::write_raw(std::string_view bytes) {
  using Clock = std::chrono::steady_clock;
  if (!output_open()) return false;
  // A blocked write is interrupted now and then to look at the clock.
  const line_signals::WriteAlarm alarm(kStallCheckMs);
  auto last_progress = Clock::now();
  const auto stalled = [&] { return Clock::now() - last_progress >= stall_limit_; };
  while (!bytes.empty()) {
    const ssize_t n = ::write(out_fd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      last_progress = Clock::now();
      continue;
    }
    if (n < 0 && errno == EINTR) {
      if (line_signals::line_end_requested()) return false;
      if (stalled()) break;
      continue;
    }
    if (n < 0 && errno == EAGAIN) {
      // Someone made the descriptor non-blocking; wait until it drains.
      struct pollfd fds[2] = {{out_fd_, POLLOUT, 0}, {line_signals::wake_fd(), POLLIN, 0}};
      ::poll(fds, 2, kStallCheckMs);
      if (fds[1].revents != 0) line_signals::drain_wake();
      if (line_signals::line_end_requested()) return false;
      if (stalled()) break;
      continue;
    }
    break;
  }
  if (bytes.empty()) return true;
  output_failed_ = true;
  return false;
}

bool CallerLine::hung_up() const { return input_ended_ || output_failed_ || line_signals::line_end_requested(); }

bool CallerLine::output_open() const { return !output_failed_ && !line_signals::line_end_requested(); }
