// The binding through which module code reaches its host. The module
// start-up code installs it before calling the module's main; the tests
// install a recording stand-in. Each thread has its own, so the host can run
// module code (a logoff notice for a session that died) on a thread of its
// own while its main thread goes on.
#pragma once

#include "host/host_data.h"
#include "host/host_services.h"

void bind_host(const HostData* data, HostServices* services);

const HostData& host_data();
HostServices& host();

// Binds data and services for this thread while it lives; what was bound
// before comes back after.
class ScopedHostBinding {
 public:
  ScopedHostBinding(const HostData* data, HostServices* services);
  ~ScopedHostBinding();
  ScopedHostBinding(const ScopedHostBinding&) = delete;
  ScopedHostBinding& operator=(const ScopedHostBinding&) = delete;

 private:
  const HostData* previous_data_;
  HostServices* previous_services_;
};
