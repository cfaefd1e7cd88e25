#include "nodehost/programs/drop_files.h"

#include <cstdio>

#include "host/best_effort.h"

namespace {

constexpr const char* kSoftware = "nodelink";
// What the files say of a line that is a pseudo-terminal: no serial port,
// a speed that every program accepts.
constexpr const char* kBaud = "38400";

std::string date_of(std::time_t when) {
  if (when == 0) return "01/01/70";
  std::tm tm{};
  gmtime_r(&when, &tm);
  // Two digits of the year: the files were laid out so.
  char out[32];
  format_into(out, sizeof out, "%02d/%02d/%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year % 100);
  return out;
}

std::string time_of(std::time_t when) {
  if (when == 0) return "00:00";
  std::tm tm{};
  gmtime_r(&when, &tm);
  char out[8];
  (void)std::strftime(out, sizeof out, "%H:%M", &tm);
  return out;
}

std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// "First Last Name" as DORINFO1.DEF wants it: the first word, then the rest.
std::pair<std::string, std::string> split_name(const std::string& name) {
  const auto space = name.find(' ');
  if (space == std::string::npos) return {name, ""};
  const auto rest = name.find_first_not_of(' ', space);
  return {name.substr(0, space), rest == std::string::npos ? "" : name.substr(rest)};
}

int security(const DropFacts& facts) { return facts.is_sysop ? kSysopSecurity : kCallerSecurity; }

std::vector<std::string> door32(const DropFacts& f) {
  return {
      "0",  // comm type: local, the program talks to its standard input and output
      "0",  // handle: standard input
      kBaud,
      kSoftware,
      std::to_string(f.record),
      f.user_name,
      f.alias,
      std::to_string(security(f)),
      std::to_string(f.minutes_left),
      f.ansi ? "1" : "0",  // emulation: 1 ANSI, 0 plain
      std::to_string(f.node),
  };
}

std::vector<std::string> door_sys(const DropFacts& f) {
  const std::string yes_no_ansi = f.ansi ? "GR" : "NG";
  return {
      "COM0:",                              // 1 port: none, local
      kBaud,                                // 2
      "8",                                  // 3 data bits
      std::to_string(f.node),               // 4
      kBaud,                                // 5 locked rate
      "Y",                                  // 6 screen display
      "N",                                  // 7 printer
      "N",                                  // 8 page bell
      "N",                                  // 9 caller alarm
      f.user_name,                          // 10
      f.location,                           // 11
      "",                                   // 12 home phone: not kept
      "",                                   // 13 data phone: not kept
      "",                                   // 14 password: never handed out
      std::to_string(security(f)),          // 15
      std::to_string(f.calls),              // 16 times on
      date_of(f.last_login),                // 17 last call
      std::to_string(f.minutes_left * 60),  // 18 seconds left
      std::to_string(f.minutes_left),       // 19 minutes left
      yes_no_ansi,                          // 20 graphics
      std::to_string(f.rows),               // 21 screen length
      "N",                                  // 22 expert mode
      "",                                   // 23 conferences
      "0",                                  // 24 conference
      "12/31/99",                           // 25 expiry: none
      std::to_string(f.record),             // 26
      "Z",                                  // 27 protocol
      "0",                                  // 28 uploads
      "0",                                  // 29 downloads
      "0",                                  // 30 K downloaded today
      "0",                                  // 31 daily K limit
      "01/01/70",                           // 32 birth date: not kept
      f.directory,                          // 33 main directory: the program's own
      f.directory,                          // 34 general directory: the program's own
      f.sysop_name,                         // 35
      f.alias,                              // 36
      "00:00",                              // 37 event time: none
      "Y",                                  // 38 error-correcting link
      "N",                                  // 39 ANSI in NG mode
      "Y",                                  // 40 record locking
      "7",                                  // 41 default colour
      "0",                                  // 42 time credits
      date_of(f.last_login),                // 43 last new-files scan
      time_of(f.now),                       // 44 this call
      time_of(f.last_login),                // 45 last call
      "0",                                  // 46 files a day
      "0",                                  // 47 files today
      "0",                                  // 48 K uploaded
      "0",                                  // 49 K downloaded
      "",                                   // 50 comment
      "0",                                  // 51 doors opened
      "0",                                  // 52 messages left
  };
}

std::vector<std::string> dorinfo(const DropFacts& f) {
  const auto [sysop_first, sysop_last] = split_name(f.sysop_name);
  const auto [user_first, user_last] = split_name(f.user_name);
  return {
      f.board_name.empty() ? std::string(kSoftware) : f.board_name,
      upper(sysop_first),
      upper(sysop_last),
      "COM0",
      std::string(kBaud) + " BAUD,N,8,1",
      "0",  // network: none
      upper(user_first),
      upper(user_last),
      f.location,
      f.ansi ? "1" : "0",
      std::to_string(security(f)),
      std::to_string(f.minutes_left),
      "0",  // no FOSSIL driver: the program talks to its standard input and output
  };
}

}  // namespace

const char* drop_file_name(DropFileKind kind) {
  switch (kind) {
    case DropFileKind::Door32: return "DOOR32.SYS";
    case DropFileKind::DoorSys: return "DOOR.SYS";
    case DropFileKind::Dorinfo: return "DORINFO1.DEF";
    case DropFileKind::None: break;
  }
  return "";
}

std::vector<std::string> drop_file_lines(DropFileKind kind, const DropFacts& facts) {
  switch (kind) {
    case DropFileKind::Door32: return door32(facts);
    case DropFileKind::DoorSys: return door_sys(facts);
    case DropFileKind::Dorinfo: return dorinfo(facts);
    case DropFileKind::None: break;
  }
  return {};
}

std::string drop_file_text(DropFileKind kind, const DropFacts& facts) {
  std::string text;
  for (const std::string& line : drop_file_lines(kind, facts)) text += line + "\r\n";
  return text;
}
