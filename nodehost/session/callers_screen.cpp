#include "nodehost/session/callers_screen.h"

#include <ctime>

#include "host/file_error.h"
#include "host/user_base.h"
#include "nodehost/line/caller_keys.h"
#include "nodehost/line/caller_line.h"
#include "nodehost/line/paged_text.h"
#include "nodehost/system/event_log.h"

namespace {

std::string padded(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

std::string local_time(std::uint32_t seconds) {
  const std::time_t at = static_cast<std::time_t>(seconds);
  std::tm tm{};
  char text[32] = "";
  // A 32-bit time's year has four digits: the text always fits.
  if (::localtime_r(&at, &tm) != nullptr) (void)std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &tm);
  return text;
}

}  // namespace

std::vector<std::string> callers_screen_lines(const std::vector<CallerRecord>& callers, const System& system) {
  std::vector<std::string> lines = {"", "  Last callers", ""};
  std::vector<std::string> rows;
  for (auto it = callers.rbegin(); it != callers.rend() && rows.size() < kCallersShown; ++it) {
    if (system.settings.hide_sysop && user_names_match(it->name, system.settings.sysop_name)) continue;
    const std::string shown = it->alias[0] != '\0' ? it->alias : it->name;
    rows.push_back("  " + padded(std::to_string(it->node), 4) + "  " + padded(shown, 35) + "  " +
                   padded(it->location, 25) + "  " + local_time(it->login_time));
  }
  if (rows.empty()) {
    lines.push_back(std::string("  ") + kCallersNone);
  } else {
    lines.push_back("  " + padded("Node", 4) + "  " + padded("Name", 35) + "  " + padded("From", 25) + "  When");
    lines.insert(lines.end(), rows.begin(), rows.end());
  }
  lines.push_back("");
  return lines;
}

bool show_last_callers(CallerLine& line, CallerKeys& keys, const System& system,
                       std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::vector<CallerRecord> callers;
  try {
    callers = read_callers(system.path);
  } catch (const FileError& error) {
    log_error(system.settings.log, error.what());  // the caller sees an empty list, the log why
  }
  const Paged shown = show_paged(line, keys, callers_screen_lines(callers, system), deadline);
  if (shown == Paged::Gone) return false;
  if (shown == Paged::Stopped) return true;
  line.write(std::string("  ") + kPressAKey);
  const int key = keys.next_key(deadline);
  line.write("\r\n");
  return key != LineWait::kLineEnded;
}
