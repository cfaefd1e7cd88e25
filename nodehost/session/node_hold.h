// Whether a session still holds its node. On one machine a lock lasts as
// long as its holder, but on a network file system a machine cut off past
// its lease loses its locks without being told, and once the sweep of
// another machine has cleared the record, another caller may get the node.
// A session that looks now and then finds that out and ends rather than go
// on as a node it no longer is.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "nodehost/session/node_claim.h"

// What a caller whose session lost its node is told; the reason stays in the log.
inline constexpr const char* kConnectionLostText = "The connection to the board was lost.";

// Why a node is no longer held: the file that showed it, and how.
struct NodeHoldLoss {
  std::string file;
  std::string reason;
  std::string text() const { return file + ": " + reason; }
};

// Nothing while claim's lock on its byte of ONLINE.LCK is still its own and
// the node's record in ONLINE.PRO still carries the claim's owner bytes;
// else why not, for the event log: the lock file replaced or gone, the lock
// held by someone else, the record emptied or another's, or a file that
// cannot be used at all (the file system gone).
std::optional<NodeHoldLoss> node_hold_lost(std::string_view system_path, const NodeClaim& claim);
