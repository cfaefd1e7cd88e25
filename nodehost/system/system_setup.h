// Making a new system directory: its configuration, an empty user base, a
// node table with every node free, and the default text directory.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

struct NewSystem {
  int node_count = 0;
  std::string sysop_name;  // CP437
  bool hide_sysop = false;
  std::optional<std::string> text_path;  // another text directory than DIR/TEXT/
  // The user base starts with the sysop's record, with no password: until
  // one is set, only the local `login --user` lets the sysop in.
  bool sysop_account = false;
};

// The commented nodehost.toml for a new system.
std::string new_system_config_text(const NewSystem& system);

// A system directory init makes: the owner's, readable by their group.
inline constexpr mode_t kSystemDirectoryMode = 0750;

// Makes dir and any missing parents. Parents get 0755, the directory
// itself kSystemDirectoryMode, set outright: under umask 000 mkdir alone
// would leave it writable by everyone. An existing directory keeps its
// mode, and is checked like any system directory. Throws ConfigError.
void make_system_directory(const std::string& dir);

// Makes the system in dir (created when missing, with kSystemDirectoryMode). Refuses, with ConfigError,
// a directory that already holds a system or any of its files, and settings
// that do not fit. The node lock (ONLINE.LCK) and the log are made too, so
// they are the maker's whoever logs in first.
void create_system(const std::string& dir, const NewSystem& system);
