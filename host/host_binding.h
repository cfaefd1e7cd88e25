// The binding through which module code reaches its host: one for the
// process. The module start-up code installs it before calling the module's
// main; the tests install a recording stand-in. The host's own code never
// uses it: it passes its system directory to the node-file calls
// (common/node_files.h) explicitly.
#pragma once

#include "host/host_data.h"
#include "host/host_services.h"

void bind_host(const HostData* data, HostServices* services);

const HostData& host_data();
HostServices& host();
