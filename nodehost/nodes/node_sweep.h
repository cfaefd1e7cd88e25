// Sweeping the node table: the record of a session that died without logging
// off (SIGKILL, a crash, a machine gone) is cleared within a few seconds by
// whichever live session looks first, and the other nodes hear of the logoff
// as though the caller had logged off.
#pragma once

#include <chrono>

#include "common/node_files.h"
#include "nodehost/nodes/node_claim.h"
#include "nodehost/system/system_config.h"

// How often the board's sweeper sweeps, and how often every other session
// tries to take its turn (SweepTurn, SweepTimer): a dead session's node is
// free within one of these while any other session is on, and within two
// when the one that died was the sweeper.
inline constexpr std::chrono::milliseconds kSweepInterval{1000};

// The longest wait for another node's NOTIFY lock while telling it of a
// dead session: a file held longer is tried again at a later sweep, for
// kNoticeRetryFor after the death, and then that node misses the notice.
inline constexpr int kSweepNoticeWaitMs = 200;
inline constexpr std::chrono::seconds kNoticeRetryFor{30};

// What is done for a session that died, before its record is cleared: the
// event log hears of it, and every other occupied node gets logoff_notice's
// announcement of the caller named in it (by alias when the user base gives
// one), the hide-sysop rule included. Each step is noted in the node's
// LOGOFF file, so a sweeper killed half-way is followed by one that goes on
// where it stopped: each dead session is logged and announced once. False
// when it is not done yet (someone else is at it, or a NOTIFY file stays
// locked). Called holding the dead node's lock; never throws.
bool settle_dead_session(const System& system, int node, const OnlineRecord& record, int notice_wait_ms);

// settle_dead_session for this system, for claim_node and sweeps.
DeadSessionHandler dead_session_settler(const System& system, int notice_wait_ms = kSweepNoticeWaitMs);

// One whole sweep of the system's node table, without holding the table's
// lock while the others are told: how many dead sessions were cleared, or
// the file that could not be used. A sweep on a timer calls this.
SettleResult sweep_dead_sessions(const System& system);
SettleResult sweep_dead_sessions(const System& system, int notice_wait_ms);
