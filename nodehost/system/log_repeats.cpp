#include "nodehost/system/log_repeats.h"

#include <algorithm>
#include <sstream>

#include "nodehost/system/locked_file.h"

namespace {

struct Count {
  long long start = 0;
  long long count = 0;
  std::string key;
};

// Lines that do not parse are dropped (a torn line left by a crash).
std::vector<Count> counts_of(const std::string& bytes) {
  std::vector<Count> out;
  std::istringstream lines(bytes);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    Count one;
    if (!(fields >> one.start >> one.count) || one.count < 1 || fields.get() != ' ') continue;
    std::getline(fields, one.key);
    if (one.key.empty() || one.key.size() > kMaxRepeatKeyLength) continue;
    out.push_back(std::move(one));
  }
  return out;
}

// The words for how long a window is.
std::string span_of(const RepeatLimit& limit) {
  return limit.window == std::chrono::minutes(1) ? "the minute" : "the " + std::to_string(limit.window.count()) + " s";
}

// What a window over says: how many of its lines were only counted.
std::string summary(const Count& over, const RepeatLimit& limit) {
  const std::time_t start = static_cast<std::time_t>(over.start);
  std::tm local{};
  localtime_r(&start, &local);
  char text[16];
  const std::string clock(text, std::strftime(text, sizeof text, "%H:%M:%S", &local));
  if (over.key == kRepeatAllKey) {
    return std::string(kRepeatAllKey) + " " + std::to_string(over.count - limit.lines_for_all) +
           " more refusals, failures and errors held back in " + span_of(limit) + " from " + clock + " (past " +
           std::to_string(limit.lines_for_all) + " from every address together)";
  }
  return over.key + " (and " + std::to_string(over.count - limit.lines_per_window) + " more in " + span_of(limit) +
         " from " + clock + ")";
}

}  // namespace

RepeatVerdict count_repeat(std::string& bytes, std::string_view key, std::time_t now, const RepeatLimit& limit) {
  RepeatVerdict verdict;
  const std::string wanted(key.substr(0, kMaxRepeatKeyLength));
  const long long window = limit.window.count();
  std::vector<Count> kept;
  Count all{static_cast<long long>(now), 0, kRepeatAllKey};
  for (Count& one : counts_of(bytes)) {
    // Over, or from a clock set back since: said and forgotten.
    if (now - one.start >= window || one.start > now) {
      const int allowed = one.key == kRepeatAllKey ? limit.lines_for_all : limit.lines_per_window;
      if (one.count > allowed) verdict.summaries.push_back(summary(one, limit));
    } else if (one.key == kRepeatAllKey) {
      all = std::move(one);
    } else {
      kept.push_back(std::move(one));
    }
  }
  auto mine = std::find_if(kept.begin(), kept.end(), [&](const Count& one) { return one.key == wanted; });
  if (mine == kept.end()) {
    if (kept.size() >= kMaxRepeatKeys) {
      // Full: the oldest window ends early, with what it counted so far.
      const auto oldest =
          std::min_element(kept.begin(), kept.end(), [](const Count& a, const Count& b) { return a.start < b.start; });
      if (oldest->count > limit.lines_per_window) verdict.summaries.push_back(summary(*oldest, limit));
      kept.erase(oldest);
    }
    kept.push_back({static_cast<long long>(now), 1, wanted});
  } else {
    ++mine->count;
    verdict.write = mine->count <= limit.lines_per_window;
  }
  // Many addresses at once (a crowd, or one caller with a range of them)
  // are bounded together too.
  if (verdict.write) {
    ++all.count;
    verdict.write = all.count <= limit.lines_for_all;
  }
  bytes.clear();
  if (all.count > 0) kept.push_back(std::move(all));
  for (const Count& one : kept)
    bytes += std::to_string(one.start) + " " + std::to_string(one.count) + " " + one.key + "\n";
  return verdict;
}

RepeatVerdict count_repeat(const RepeatLimit& limit, std::string_view key) {
  if (limit.file.empty()) return {};
  const std::time_t now = limit.clock != nullptr ? limit.clock() : std::time(nullptr);
  RepeatVerdict verdict;
  if (!change_locked_file(limit.file, [&](std::string& bytes) { verdict = count_repeat(bytes, key, now, limit); })) {
    return {};
  }
  return verdict;
}
