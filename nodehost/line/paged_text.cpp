#include "nodehost/line/paged_text.h"

#include <algorithm>

#include "nodehost/line/caller_keys.h"
#include "nodehost/line/caller_line.h"

Paged show_paged(CallerLine& line, CallerKeys& keys, const std::vector<std::string>& lines,
                 std::optional<std::chrono::steady_clock::time_point> deadline) {
  // One row is left for the prompt.
  const int rows = std::max(2, static_cast<int>(line.screen_size().rows)) - 1;
  std::size_t at = 0;
  while (at < lines.size()) {
    std::string page;
    const std::size_t end = std::min(lines.size(), at + static_cast<std::size_t>(rows));
    for (; at < end; ++at) page += lines[at] + "\r\n";
    if (!line.write(page)) return Paged::Gone;
    if (at >= lines.size()) break;
    line.write(kMorePrompt);
    const int key = keys.next_key(deadline);
    line.write("\r" + std::string(std::char_traits<char>::length(kMorePrompt), ' ') + "\r");
    if (key == LineWait::kLineEnded) return Paged::Gone;
    if (key == LineWait::kTimedOut || key == 'q' || key == 'Q') return Paged::Stopped;
  }
  return Paged::Shown;
}

std::vector<std::string> text_lines(const std::string& text) {
  std::vector<std::string> lines;
  const std::string body = text.substr(0, text.find('\x1a'));
  std::size_t at = 0;
  while (at < body.size()) {
    std::size_t end = body.find('\n', at);
    if (end == std::string::npos) end = body.size();
    std::string one = body.substr(at, end - at);
    if (!one.empty() && one.back() == '\r') one.pop_back();
    lines.push_back(std::move(one));
    at = end + 1;
  }
  return lines;
}
