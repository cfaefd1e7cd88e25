// A demo system: a board of a few nodes with its sysop, regulars with and
// without aliases, its own who's-online screen, and the simulated callers
// ready to be put on their nodes.
#pragma once

#include <string>
#include <vector>

#include "nodehost/demo/simulated_caller.h"

struct DemoSystem {
  std::string path;                         // the system directory, ending in '/'
  std::string caller_name;                  // the demo caller, the sysop
  std::vector<SimulatedCallerSetup> crowd;  // one per regular, node order
};

// Makes the system in dir (created when missing) as `nodehost init` does,
// then its users and its WHO.ANS in the default text directory. Refuses a
// directory that already holds a system (ConfigError).
DemoSystem make_demo_system(const std::string& dir);

// Where the demo system's WHO.ANS lives.
std::string demo_who_screen_path(const std::string& dir);
