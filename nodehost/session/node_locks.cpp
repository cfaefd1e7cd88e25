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

SweepTurn::SweepTurn(std::string system_path) : path_(lock_path(system_path)) {}

bool SweepTurn::still_named() const {
  struct stat held {};
  struct stat named {};
  return ::fstat(fd_.get(), &held) == 0 && ::lstat(path_.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

bool SweepTurn::due() {
  if (holding_) {
    // One look a round, for the sweeper alone.
    if (still_named()) return true;
    holding_ = false;
    fd_.reset();
  }
  return try_take();
}

bool SweepTurn::try_take() {
  // Twice at most: a lock taken on a file that has been replaced is let go
  // and the file now named is tried.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!fd_) {
      fd_.reset(open_table_file(path_, O_RDWR));
      if (!fd_) return true;
    }
    struct flock lock = node_byte(F_WRLCK, kSweeperByte);
    int result;
    while ((result = ::fcntl(fd_.get(), F_OFD_SETLK, &lock)) != 0 && errno == EINTR) {
    }
    if (result != 0) return !(errno == EAGAIN || errno == EACCES);  // held: someone else sweeps
    if (still_named()) {
      holding_ = true;
      return true;
    }
    fd_.reset();
  }
  return false;
}
