// ONLINE.LCK: while a session holds node n it holds a write lock on byte n
// of this file, and that lock alone says the session is alive (see
// node_claim.h). Byte 0, which no node has, is the board's sweeper's, and
// byte kMaxNodes + 1 (1000), past every node's, its deputy's (SweepTurn).
// The file stays empty: locks may lie past its end.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "host/unique_fd.h"
#include "nodehost/nodes/node_table.h"
#include "nodehost/system/system_config.h"

std::string lock_path(std::string_view system_path);
// Node n's byte of the file, as a lock request of type.
struct flock node_byte(short type, int node);
// The byte whose holder sweeps the board's node table.
inline constexpr int kSweeperByte = 0;
// The byte whose holder stands by to take the sweeper's over.
inline constexpr int kDeputyByte = kMaxNodes + 1;
static_assert(kSweeperByte < 1 && kDeputyByte > kMaxNodes, "neither byte may be a node's");

enum class LockTry { Taken, Held, Failed };

// ONLINE.LCK through a descriptor of its own, so its locks are its own.
class NodeLockFile {
 public:
  NodeLockFile(const std::string& path, bool create) : fd_(open_table_file(path, O_RDWR | (create ? O_CREAT : 0))) {
    missing_ = !fd_ && errno == ENOENT;
  }

  bool open() const { return bool(fd_); }
  int fd() const { return fd_.get(); }
  // Open, or missing: without the file nobody can hold a node's lock.
  bool usable() const { return fd_ || missing_; }

  // Whether someone holds node's lock, changing nothing. One that cannot be
  // tested counts as held: a node is never given away on a guess.
  bool held(int node) const {
    if (!fd_) return !missing_;
    struct flock lock = node_byte(F_WRLCK, node);
    if (::fcntl(fd_.get(), F_OFD_GETLK, &lock) != 0) return true;
    return lock.l_type != F_UNLCK;
  }

  LockTry take(int node) const {
    struct flock lock = node_byte(F_WRLCK, node);
    for (;;) {
      if (::fcntl(fd_.get(), F_OFD_SETLK, &lock) == 0) return LockTry::Taken;
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EACCES ? LockTry::Held : LockTry::Failed;
    }
  }

  void let_go(int node) const {
    struct flock lock = node_byte(F_UNLCK, node);
    ::fcntl(fd_.get(), F_OFD_SETLK, &lock);
  }

  // The descriptor, and with it every lock taken through it, to the caller.
  UniqueFd hand_over() { return std::move(fd_); }

 private:
  UniqueFd fd_;
  bool missing_ = false;
};

// Sweeping shared out among a board's sessions: whoever holds the lock on
// kSweeperByte sweeps, every round; everyone else's round only tries to
// take it, without waiting, and goes back to sleep. So the board sweeps once
// a round however many sessions it has (over NFS every lock test of a
// sweep is a round trip to the server), on one machine or several, and a
// sweep wakes nobody. When the sweeper's session ends, however it ends, the
// kernel (or the NFS server, when its lease runs out) drops the lock and
// the next session to try takes it: a dead session is found within two
// rounds even when it was the sweeper.
//
// Sessions that look less often (a long round: their watch hears every
// writer) leave the sweeper's watching to a deputy, the holder of
// kDeputyByte, which keeps the short round and tries the sweeper's byte each
// round: the sweeper's death is still found within two short rounds
// however few sessions the board has. A deputy that becomes the sweeper lets
// its byte go, and the next long-round session to look takes it.
class SweepTurn {
 public:
  explicit SweepTurn(const std::string& system_path);

  // Whether this session sweeps this round: it holds the sweeper's lock, or
  // has just taken it. True as well when the lock cannot be tried (the
  // file cannot be opened, or keeps no locks): every session then sweeps,
  // and the sweep says what is wrong.
  bool due();
  // For a session that is not the sweeper (due() was false): whether it is
  // the deputy, which it becomes when nobody else is (false as well when the
  // deputy's lock cannot be tried).
  bool standing_by();
  // Whether this session is the board's sweeper now; its deputy.
  bool holding() const { return holding_; }
  bool deputy() const { return deputy_; }
  // Leaves both turns to the others (closing the descriptor drops the locks).
  void let_go() {
    holding_ = false;
    deputy_ = false;
    fd_.reset();
  }

 private:
  // Whether fd_ is still the file the name points to: a lock on a file
  // replaced meanwhile keeps nobody else from sweeping.
  bool still_named() const;
  bool try_take();
  // The byte's lock, without waiting: Taken, Held by another, or Failed.
  LockTry try_byte(int byte) const;

  std::string path_;
  UniqueFd fd_;
  bool holding_ = false;
  bool deputy_ = false;
};
