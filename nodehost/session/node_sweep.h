// Sweeping the node table: the record of a session that died without logging
// off (SIGKILL, a crash, a machine gone) is cleared within a few seconds by
// whichever live session looks first, and the other nodes hear of the logoff
// as though the caller had logged off.
#pragma once

#include <chrono>

#include "common/node_files.h"
#include "nodehost/session/node_claim.h"
#include "nodehost/system_config.h"

// How often a session looks whether to sweep (SweepTurn, SweepTimer): a dead session's
// node is free at most two of these after it died while any other session
// is on, one on average.
inline constexpr std::chrono::milliseconds kSweepInterval{1000};

// What is done for one record cleared because its session died: the event
// log hears of it, and every other occupied node gets logoff_notice's
// announcement of the caller named in it (by alias when the user base gives
// one), the hide-sysop rule included. Called under the table's lock, once
// per dead session. Never throws.
void settle_dead_session(const System& system, int node, const OnlineRecord& record);

// settle_dead_session for this system, for claim_node and sweeps.
StaleRecordHandler dead_session_settler(const System& system);

// One sweep of the system's node table: how many dead sessions were cleared,
// kClaimFailed when the table cannot be used.
int sweep_dead_sessions(const System& system);
