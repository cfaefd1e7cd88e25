// What a call leaves behind once the caller has a node and has reached the
// menu: one more call and the time in the user's record, and a line in the
// last callers. A refused login leaves neither.
#pragma once

#include "host/host_data.h"
#include "nodehost/system/system_config.h"

// Files that cannot be written are logged; the call goes on.
void note_login(const System& system, const UserRecord& user, std::int32_t user_index, int node);
