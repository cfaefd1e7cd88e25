// Whether a session still holds its node. On one machine a lock lasts as
// long as its holder, but on a network file system a machine cut off past
// its lease loses its locks without being told, and once the sweep of
// another machine has cleared the record, another caller may get the node.
// A session that looks now and then finds that out and ends rather than go
// on as a node it no longer is.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "host/unique_fd.h"
#include "nodehost/nodes/node_claim.h"

// What a caller whose session lost its node is told; the reason stays in the log.
inline constexpr const char* kConnectionLostText = "The connection to the board was lost.";

// Why a node is no longer held: the file that showed it, and how.
struct NodeHoldLoss {
  std::string file;
  std::string reason;
  std::string text() const { return file + ": " + reason; }
};

// Which file a descriptor or a name is: what tells a replaced file.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The looks of one session at its own node, kept between looks: ONLINE.PRO
// stays open, and a look costs a stat of each file's name, the retake of
// the lock's byte and one read of the node's record. A table replaced
// under the open descriptor is seen by its name's changed identity and
// opened afresh, as is one whose handle went stale.
class NodeHold {
 public:
  // claim must outlive the hold.
  NodeHold(std::string_view system_path, const NodeClaim& claim);

  // Nothing while claim's lock on its byte of ONLINE.LCK is still its own
  // and the node's record in ONLINE.PRO still carries the claim's owner
  // bytes; else why not, for the event log: the lock file replaced or
  // gone, the lock held by someone else, the record emptied or another's,
  // or a file that cannot be used at all (the file system gone).
  std::optional<NodeHoldLoss> lost();

 private:
  std::optional<NodeHoldLoss> lock_lost();
  // Reads the node's record into out, reopening the table when its name
  // now points elsewhere; errno set when false.
  bool read_own_record(OnlineRecord& out);
  bool open_table();

  const NodeClaim& claim_;
  std::string lock_path_;
  std::string table_path_;
  std::optional<FileIdentity> lock_identity_;  // the claim's descriptor never changes file
  UniqueFd table_;
  FileIdentity table_identity_;
};

// One look, as NodeHold::lost() gives it, for a caller that looks once.
std::optional<NodeHoldLoss> node_hold_lost(std::string_view system_path, const NodeClaim& claim);
