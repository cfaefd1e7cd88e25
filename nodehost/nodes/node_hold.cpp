#include "nodehost/nodes/node_hold.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/node_file_access.h"
#include "common/node_files.h"

namespace {

NodeHoldLoss failed(const std::string& path, int error) { return {path, std::strerror(error)}; }

FileIdentity identity_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

}  // namespace

NodeHold::NodeHold(std::string_view system_path, const NodeClaim& claim)
    : claim_(claim), lock_path_(lock_path(system_path)), table_path_(online_path(system_path)) {}

std::optional<NodeHoldLoss> NodeHold::lost() {
  if (auto loss = lock_lost()) return loss;
  OnlineRecord record{};
  if (!read_own_record(record)) return failed(table_path_, errno);
  const RecordOwner owner = record_owner(record);
  if (record.name[0] == '\0' || owner.pid != claim_.owner().pid || owner.since != claim_.owner().since) {
    return NodeHoldLoss{table_path_, "node " + std::to_string(claim_.node()) + "'s record is no longer this session's"};
  }
  return std::nullopt;
}

std::optional<NodeHoldLoss> NodeHold::lock_lost() {
  if (!claim_.held()) return NodeHoldLoss{lock_path_, "node " + std::to_string(claim_.node()) + "'s lock was let go"};
  // A lock on a file that has since been replaced holds nobody off the node.
  if (!lock_identity_) {
    struct stat held {};
    if (::fstat(claim_.lock_fd(), &held) != 0) return failed(lock_path_, errno);
    lock_identity_ = identity_of(held);
  }
  struct stat named {};
  if (::stat(lock_path_.c_str(), &named) != 0) return failed(lock_path_, errno);
  if (identity_of(named) != *lock_identity_) return NodeHoldLoss{lock_path_, "replaced by another file"};
  // Taking a lock one holds already changes nothing; a lock that was lost
  // and taken by someone else is refused. One lost and not yet taken is
  // had again here, and the record then tells whether the node is still ours.
  struct flock lock = node_byte(F_WRLCK, claim_.node());
  for (;;) {
    if (::fcntl(claim_.lock_fd(), F_OFD_SETLK, &lock) == 0) return std::nullopt;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EACCES) {
      return NodeHoldLoss{lock_path_, "node " + std::to_string(claim_.node()) + "'s lock is held by another process"};
    }
    return failed(lock_path_, errno);
  }
}

bool NodeHold::open_table() {
  table_.reset(open_table_file(table_path_, O_RDONLY));
  struct stat st {};
  if (!table_ || ::fstat(table_.get(), &st) != 0) {
    table_.reset();
    return false;
  }
  table_identity_ = identity_of(st);
  return true;
}

bool NodeHold::read_own_record(OnlineRecord& out) {
  return again_if_stale([&] {
    if (table_) {
      // The name, not the descriptor: a table renamed into place is
      // another file, which the open descriptor would never show.
      struct stat named {};
      if (::stat(table_path_.c_str(), &named) != 0) {
        table_.reset();
        return false;
      }
      if (identity_of(named) != table_identity_) table_.reset();
    }
    if (!table_ && !open_table()) return false;
    if (read_records(table_.get(), claim_.node(), 1, &out)) return true;
    table_.reset();  // a stale handle is opened afresh on the next try
    return false;
  });
}

std::optional<NodeHoldLoss> node_hold_lost(std::string_view system_path, const NodeClaim& claim) {
  return NodeHold(system_path, claim).lost();
}
