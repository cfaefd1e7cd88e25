/*
 * Both members are built before their addresses go to the process-wide binding, which the
 * destructor clears again.
 */
#include "nodehost/system_binding.h"

#include "host/host_binding.h"
#include "host/user_base.h"
#include "nodehost/module_launch.h"

SystemBinding::SystemBinding(const System& system)
    : data_(make_host_data(system, UserRecord{}, 1)), services_(system.path + kUserBaseName) {
  bind_host(&data_, &services_);
}

SystemBinding::~SystemBinding() { bind_host(nullptr, nullptr); }
