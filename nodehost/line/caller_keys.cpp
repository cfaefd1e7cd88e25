#include "nodehost/line/caller_keys.h"

#include <algorithm>

#include "nodehost/line/caller_line.h"

int CallerKeys::next_key(std::optional<Clock::time_point> deadline, bool wake_on_resize, int wake_fd) {
  for (;;) {
    if (reader_.has_key()) return reader_.take_key();
    int wait_ms = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0 && !reader_.escape_pending()) return LineWait::kTimedOut;
      wait_ms = static_cast<int>(std::max<decltype(left)>(left, 0));
    }
    if (reader_.escape_pending()) wait_ms = wait_ms < 0 ? kEscapeWaitMs : std::min(wait_ms, kEscapeWaitMs);
    // A resize, or wake_fd, waits while a lone ESC might still begin a key.
    const bool whole_keys = !reader_.escape_pending();
    const int byte = line_.read_byte(wait_ms, wake_on_resize && whole_keys, whole_keys ? wake_fd : -1);
    if (byte == LineWait::kWoken) return byte;
    if (byte >= 0) {
      const char c = static_cast<char>(byte);
      const bool report = reports_.take(static_cast<unsigned char>(byte)) == TerminalReports::Seen::ReportEnd;
      reader_.feed(std::string_view(&c, 1));
      // The report's sequence ended here, as one key of the reader's: the
      // terminal spoke, not the caller.
      if (report) {
        while (reader_.has_key()) reader_.take_key();
      }
    } else if (reader_.escape_pending()) {
      reader_.escape_wait_over();  // nothing followed: the Escape key itself
      reports_.escape_wait_over();
    } else if (byte == LineWait::kLineEnded || byte == LineWait::kResized) {
      return byte;
    }
  }
}
