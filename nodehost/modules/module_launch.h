// Running one module for a caller on a node: the module program,
// the host data it gets, and the private file that hands the data over.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "host/host_data.h"
#include "host/unique_fd.h"
#include "nodehost/modules/module_runner.h"
#include "nodehost/system/system_config.h"

class CallerLine;

// Where modules are looked for, in order: the installed module directory
// relative to nodehost's own, then nodehost's own directory.
std::vector<std::string> module_directories();

// The module program of that name in the first of module_directories() that
// has it; throws ModuleStartError when there is none.
std::string find_module_program(const std::string& name);

// The host data of one caller on one node of the system.
HostData make_host_data(const System& system, const UserRecord& user, int node);

// A directory only the owner may enter, holding the host data for one module
// run (mode 0600); both are gone when the object goes. While it lives the
// file is held by a lock, which tells a later run that this one is alive.
// The first one made in a process removes the ones dead runs left behind
// (remove_stale_context_directories) when that is due (context_sweep_due).
class ContextFile {
 public:
  ContextFile(const HostData& data, int node);
  ~ContextFile();
  ContextFile(const ContextFile&) = delete;
  ContextFile& operator=(const ContextFile&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
  UniqueFd lock_fd_;  // its lock says the run is alive
};

// Removes, from parent, the context directories of runs that have ended
// without removing their own (nodehost killed): only directories named as
// ours are, owned by this user, at least min_age old, whose context file no
// live run holds locked. Returns how many were removed.
int remove_stale_context_directories(const std::string& parent, std::chrono::seconds min_age);

// Whether this user's runs have not swept parent within every: true (and the
// stamp file in parent moved on) for the first to ask after that, false for
// the others. So a board whose logins come by the thousand reads a parent
// holding a thousand runs' directories once a minute, not once a login;
// a dead run's directory is gone within two minutes all the same. A stamp
// that is not this user's plain file says nothing: the sweep is due.
bool context_sweep_due(const std::string& parent, std::chrono::seconds every);

// Finds the module, hands it the host data and runs it on the caller's line,
// with the caller logged off when idle past idle (none by default), and
// ended early when stop (if any) asks.
ModuleOutcome run_module_for_caller(CallerLine& line, const System& system, const UserRecord& user, int node,
                                    const ModuleCall& call, const IdleLimit& idle = {},
                                    const ModuleStop* stop = nullptr);
