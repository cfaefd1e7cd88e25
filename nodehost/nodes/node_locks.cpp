#include "nodehost/nodes/node_locks.h"

#include <sys/stat.h>

#include <cerrno>

#include "common/node_files.h"
#include "nodehost/nodes/node_table.h"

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

SweepTurn::SweepTurn(const std::string& system_path) : path_(lock_path(system_path)) {}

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
    let_go();
  }
  if (!try_take()) return false;
  if (deputy_) {
    // Taken over from a sweeper that is gone: the deputy's byte is the
    // next long-round session's to take.
    const struct flock lock = node_byte(F_UNLCK, kDeputyByte);
    ::fcntl(fd_.get(), F_OFD_SETLK, &lock);
    deputy_ = false;
  }
  return true;
}

LockTry SweepTurn::try_byte(int byte) const {
  struct flock lock = node_byte(F_WRLCK, byte);
  for (;;) {
    if (::fcntl(fd_.get(), F_OFD_SETLK, &lock) == 0) return LockTry::Taken;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EACCES ? LockTry::Held : LockTry::Failed;
  }
}

bool SweepTurn::try_take() {
  // Twice at most: a lock taken on a file that has been replaced is let go
  // and the file now named is tried.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!fd_) {
      deputy_ = false;
      fd_.reset(open_table_file(path_, O_RDWR));
      if (!fd_) return true;
    }
    const LockTry tried = try_byte(kSweeperByte);
    if (tried != LockTry::Taken) return tried == LockTry::Failed;  // held: someone else sweeps
    if (still_named()) {
      holding_ = true;
      return true;
    }
    let_go();
  }
  return false;
}

bool SweepTurn::standing_by() {
  if (holding_ || !fd_) return false;
  if (!deputy_) {
    if (try_byte(kDeputyByte) != LockTry::Taken) return false;  // someone else stands by
    deputy_ = true;
  }
  // A lock on a file replaced meanwhile stands by for nobody.
  if (still_named()) return true;
  let_go();
  return false;
}
