// The notices a leaving caller never read: when a node changes hands (a
// goodbye, a hang-up, a kick, an idle logoff, the sweep of a dead session),
// the messages still in its NOTIFY file go to that caller's message store,
// to be shown at their next login, rather than being deleted with the file.
#pragma once

#include <string_view>

#include "common/node_files.h"

// Moves node's waiting notices (logoff announcements left out: they are
// about presence) to the store of the user whose record leaving was, and
// deletes the NOTIFY file, all under the NOTIFY file's lock. Called once
// the leaving caller's record is gone from the table: a sender appends only
// while its read lock on the table shows the record it meant, so none adds
// to the file meanwhile for the caller who left. With an empty record there is nobody to keep them for
// and nothing is done. Each message kept, dropped or refused is logged;
// never throws.
void keep_waiting_notices(std::string_view system_path, int node, const OnlineRecord& leaving);
