// The one process-wide binding through which module code reaches its host.
// The module start-up code installs it before calling the module's main; the
// tests install a recording stand-in.
#pragma once

#include "host/host_data.h"
#include "host/host_services.h"

void bind_host(const HostData* data, HostServices* services);

const HostData& host_data();
HostServices& host();
