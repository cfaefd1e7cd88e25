// What a login leaves behind once the caller has a node: one more call and
// the time in the user's record, and a line in the last callers.
#pragma once

#include "host/host_data.h"
#include "nodehost/system/system_config.h"

// Files that cannot be written are logged; the call goes on.
void note_login(const System& system, const UserRecord& user, std::int32_t user_index, int node);
