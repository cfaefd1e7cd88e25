#include "nodehost/session/node_locks.h"

#include <sys/stat.h>

#include <cerrno>

#include "common/node_files.h"
#include "nodehost/session/node_table.h"

std::string lock_path(std::string_view system_path) {
  return system_file(SystemDirectory{std::string(system_path)}, kNodeLockFileName);
}

// Node n's lock is byte n of ONLINE.LCK (the file stays empty: locks may lie
// past its end).
struct flock node_byte(short type, int node) {
  struct flock lock {};  // l_pid 0, as open file description locks need
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = node;
  lock.l_len = 1;
  return lock;
}

namespace {

bool lock_file_time(std::string_view system_path, struct timespec& out) {
  struct stat st {};
  if (::stat(lock_path(system_path).c_str(), &st) != 0) return false;
  out = st.st_mtim;
  return true;
}

}  // namespace

bool SweepTurn::due(std::string_view system_path) {
  struct timespec now {};
  if (!lock_file_time(system_path, now)) {
    looked_ = false;
    return true;
  }
  const bool moved = looked_ && (now.tv_sec != seen_.tv_sec || now.tv_nsec != seen_.tv_nsec);
  seen_ = now;
  looked_ = true;
  return !moved;
}

void SweepTurn::swept(std::string_view system_path) { looked_ = lock_file_time(system_path, seen_); }
