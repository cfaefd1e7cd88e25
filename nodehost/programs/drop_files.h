// The drop files a program written for boards reads to learn who its caller
// is: DOOR32.SYS, DOOR.SYS and DORINFO1.DEF, in CP437 with CR LF line
// endings. docs/programs.md gives every line as filled here.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "nodehost/system/program_entry.h"

// What nodehost knows of the caller and the board for a drop file.
struct DropFacts {
  std::string board_name;  // CP437
  std::string sysop_name;  // CP437
  std::string user_name;   // CP437
  std::string alias;       // CP437; the name when the user has none
  std::string location;    // CP437
  int record = 0;          // the user's record number in USERS.DAT, from 1
  bool is_sysop = false;
  bool ansi = false;
  int node = 0;
  int rows = 25;
  int minutes_left = 0;
  int calls = 0;
  std::time_t last_login = 0;  // 0: never
  std::time_t now = 0;
  std::string directory;  // the program's own directory, ends in '/'
};

// The file's name in the program's directory: "DOOR32.SYS" and so on;
// empty for DropFileKind::None.
const char* drop_file_name(DropFileKind kind);

// The file's lines, without line endings.
std::vector<std::string> drop_file_lines(DropFileKind kind, const DropFacts& facts);

// The lines joined, each ended by CR LF.
std::string drop_file_text(DropFileKind kind, const DropFacts& facts);

// The security levels the files give, the sysop's and everybody else's.
inline constexpr int kSysopSecurity = 255;
inline constexpr int kCallerSecurity = 10;
