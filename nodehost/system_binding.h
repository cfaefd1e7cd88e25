// The module code's process-wide host binding, pointed at a system for the
// host's own use of that code (the sysop's tools): no caller, no screen, the
// system's user base and node files.
#pragma once

#include "host/host_data.h"
#include "host/unwatched_host.h"
#include "nodehost/system_config.h"

class SystemBinding {
 public:
  explicit SystemBinding(const System& system);
  ~SystemBinding();
  SystemBinding(const SystemBinding&) = delete;
  SystemBinding& operator=(const SystemBinding&) = delete;

 private:
  HostData data_;
  UnwatchedHost services_;
};
