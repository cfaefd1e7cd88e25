#include "nodehost/session/node_hold.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/node_file_access.h"
#include "common/node_files.h"

namespace {

NodeHoldLoss failed(const std::string& path, int error) { return {path, std::strerror(error)}; }

}  // namespace

std::optional<NodeHoldLoss> node_hold_lost(std::string_view system_path, const NodeClaim& claim) {
  const std::string locks = lock_path(system_path);
  if (!claim.held()) return NodeHoldLoss{locks, "node " + std::to_string(claim.node()) + "'s lock was let go"};
  // A lock on a file that has since been replaced holds nobody off the node.
  struct stat held {};
  struct stat named {};
  if (::fstat(claim.lock_fd(), &held) != 0) return failed(locks, errno);
  if (::stat(locks.c_str(), &named) != 0) return failed(locks, errno);
  if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) return NodeHoldLoss{locks, "replaced by another file"};
  // Taking a lock one holds already changes nothing; a lock that was lost
  // and taken by someone else is refused. One lost and not yet taken is
  // had again here, and the record then tells whether the node is still ours.
  struct flock lock = node_byte(F_WRLCK, claim.node());
  for (;;) {
    if (::fcntl(claim.lock_fd(), F_OFD_SETLK, &lock) == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EACCES) {
      return NodeHoldLoss{locks, "node " + std::to_string(claim.node()) + "'s lock is held by another process"};
    }
    return failed(locks, errno);
  }
  const std::string table = online_path(system_path);
  OnlineRecord record{};
  int error = 0;
  const bool read = again_if_stale([&] {
    const UniqueFd fd(open_table_file(table, O_RDONLY));
    const bool whole = fd && read_records(fd.get(), claim.node(), 1, &record);
    error = errno;
    return whole;
  });
  if (!read) return failed(table, error);
  const RecordOwner owner = record_owner(record);
  if (record.name[0] == '\0' || owner.pid != claim.owner().pid || owner.since != claim.owner().since) {
    return NodeHoldLoss{table, "node " + std::to_string(claim.node()) + "'s record is no longer this session's"};
  }
  return std::nullopt;
}
