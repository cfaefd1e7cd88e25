// Which node a session holds. The host alone writes ONLINE.PRO; every change
// is made under an exclusive fcntl lock on the file itself, so two logins at
// once never take the same node. Bytes 56-63 of a record, which the modules
// do not read, name the process that owns it: a record whose process is gone
// is nobody's, so a session that crashed leaves no ghost on its node.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>

#include "common/node_files.h"

// The owner of a node record: a process id and the low 32 bits of that
// process's start time (clock ticks after boot), so that a pid the system has
// since given to another process is not mistaken for the owner. All zero in a
// record written by something other than this host.
struct NodeClaim {
  std::uint32_t pid = 0;
  std::uint32_t start_time = 0;
};

inline constexpr int kMaxNodeNumber = 32767;  // node numbers are 16-bit

// claim_node and free_node: ONLINE.PRO could not be opened, locked, read or
// written (errno tells why). Never the same answer as "busy".
inline constexpr int kClaimFailed = -1;

// Takes a node for the calling process: wanted, or the first free one when
// wanted is 0. Writes the node's record (name cut to 35 characters, location
// to 17, status 0, this process as owner), grows the file to node_count
// records if it is shorter, clears records whose owner has gone, and fills
// out. The NOTIFY and USERDOES files of the node taken and of every record
// cleared are deleted first: what was left for an earlier caller is not the
// new one's. Returns the node number; 0 when every node is busy, when the
// wanted node is busy or not in 1..node_count, or for an empty name;
// kClaimFailed when the file cannot be used.
int claim_node(std::string_view system_path, int node_count, int wanted, std::string_view name,
               std::string_view location, NodeClaim& out);

// The node claim_node would take now, changing nothing: its number, 0 when
// there is none, kClaimFailed when the file cannot be read. A missing file
// has every node free.
int free_node(std::string_view system_path, int node_count, int wanted);

// Empties node's record (64 zero bytes) if claim still owns it, and deletes
// the node's NOTIFY and USERDOES files. False when it does not own it, or
// the file cannot be written.
bool release_node(std::string_view system_path, int node, const NodeClaim& claim);

// Sets the status of node's record if claim still owns it.
bool update_node_status(std::string_view system_path, int node, const NodeClaim& claim, std::int16_t status);

// Whether a record counts as free: nobody's name in it, or an owner process
// that has ended. A record with a name and no owner bytes counts as busy.
bool node_record_free(const OnlineRecord& record);

NodeClaim record_owner(const OnlineRecord& record);
void set_record_owner(OnlineRecord& record, const NodeClaim& owner);

// The owner identity of process pid; false when the process cannot be seen.
bool process_claim(pid_t pid, NodeClaim& out);
