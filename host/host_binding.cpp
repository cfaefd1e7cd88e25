#include "host/host_binding.h"

#include <cstdio>
#include <cstdlib>

#include "host/best_effort.h"

namespace {
// One binding for the process: a module runs alone in its process, and the
// host's own code never goes through it.
const HostData* bound_data = nullptr;
HostServices* bound_services = nullptr;

[[noreturn]] void unbound() {
  tell_stderr("nodelink: module code ran without a host\n");
  std::abort();
}
}  // namespace

void bind_host(const HostData* data, HostServices* services) {
  bound_data = data;
  bound_services = services;
}

const HostData& host_data() {
  if (bound_data == nullptr) unbound();
  return *bound_data;
}

HostServices& host() {
  if (bound_services == nullptr) unbound();
  return *bound_services;
}
