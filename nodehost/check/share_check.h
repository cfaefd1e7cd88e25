// What a board shared between machines needs of the file system under its
// system directory, tried out on it: locks that hold against another
// process (both kinds the host uses), a count kept under a lock by two
// processes that loses no update (what one writes under the lock the next
// reads at once), and whether USERS.DAT can be mapped or is read plainly.
// `nodehost check` runs it; a sysop runs that on every machine.
#pragma once

#include <string>
#include <vector>

#include "host/user_base.h"

struct ShareCheck {
  std::string name;
  bool ok = false;
  std::string detail;  // what was seen, for the sysop
};

struct ShareCheckOptions {
  int counter_rounds = 200;         // increments by each of the two processes
  int lock_wait_ms = 10'000;        // far beyond a network round trip
  UserBaseAccess user_base_access;  // tests put a refusing mmap here
};

// Runs every check in system_path (ending in '/'), with scratch files of its
// own that it removes again; USERS.DAT is only read.
std::vector<ShareCheck> check_shared_directory(const std::string& system_path, const ShareCheckOptions& options = {});
