// Lines a caller can make the log repeat (failed logins, refused
// connections, an error every connection meets) are counted, so that no one
// can fill the disk through the log: of each kind, from each address, the
// first few in a window are written as they come and the rest only counted;
// the count is written once the window is over, as the next such line from
// anywhere comes:
//
//   refused connection from 203.0.113.9: (and 37 more in the minute from 10:31:07)
//
// nodehost runs as one process per caller, so the counts are kept for all of
// them in LOGCOUNT.DAT in the system directory, a line "START COUNT KEY"
// each, read and written whole under a lock (see locked_file.h) and bounded
// to kMaxRepeatKeys lines and the count of all together.
#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

inline constexpr const char* kLogRepeatsName = "LOGCOUNT.DAT";
// So many of one kind are written in a window before they are only counted:
// as many as the packaged fail2ban jail's maxretry, so that a guesser is
// banned as fast as when every line was written.
inline constexpr int kRepeatLinesPerWindow = 5;
// And so many of all kinds from every address together, so that a crowd of
// addresses cannot fill the disk either; the rest are counted as one, under
// this key (a line of the session facility, as event_log.cpp marks them):
//
//   log: 37 more refusals, failures and errors held back in the minute from 10:31:07 (past 120 ...)
inline constexpr int kRepeatLinesForAll = 120;
inline constexpr const char* kRepeatAllKey = "s log:";
inline constexpr std::size_t kMaxRepeatKeys = 256;
inline constexpr std::size_t kMaxRepeatKeyLength = 300;

struct RepeatLimit {
  std::string file;  // the count file; empty: every line is written
  std::chrono::seconds window{60};
  int lines_per_window = kRepeatLinesPerWindow;
  int lines_for_all = kRepeatLinesForAll;
  std::time_t (*clock)() = nullptr;  // null: the system's; tests set their own
};

struct RepeatVerdict {
  bool write = true;                   // this line, after the summaries
  std::vector<std::string> summaries;  // counts of windows now over, to write first
};

// The verdict on a line whose stable part is key (its kind and address,
// or its whole text: no newline), with the counts in bytes (the count
// file's content), which are brought up to now.
RepeatVerdict count_repeat(std::string& bytes, std::string_view key, std::time_t now, const RepeatLimit& limit);

// The same with the count file of limit, under its lock. A file that cannot
// be used lets the line through: a line lost is worse than one too many.
RepeatVerdict count_repeat(const RepeatLimit& limit, std::string_view key);
