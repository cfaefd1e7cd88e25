// What nodehost hands a module process: the host data in a small file that is
// private to the node (mode 0600), named in an environment variable. The file
// holds one HostContext, byte for byte.
#pragma once

#include <cstdint>

#include "host/host_data.h"

inline constexpr const char* kContextEnvVar = "NODELINK_CONTEXT";

// Exit statuses a module process reports to the host.
inline constexpr int kExitStartedDirectly = 1;  // no hand-over: printed the SDK banner
inline constexpr int kExitHangUp = 3;           // the caller hung up while the module waited

struct HostContext {
  char magic[8];  // kContextMagic
  HostData data;
};

inline constexpr char kContextMagic[8] = {'N', 'L', 'C', 'T', 'X', '0', '1', '\0'};

// Writes a new file (never an existing one) readable by its owner only.
bool write_host_context(const char* path, const HostContext& context);
// False when the file is missing, the wrong size or carries another magic.
// Text fields come back sealed.
bool read_host_context(const char* path, HostContext& context);
