// Which bytes of ONLINE.LCK the kernel lists as locked, from one read of
// /proc/locks. Testing one node's lock (F_OFD_GETLK) walks the file's whole
// list of locks, so a sweep that tests every node of a full board walks it
// once per node: at 999 sessions a million steps, 2.5 ms a sweep in a
// tight loop and about 3.2 ms on a board that sweeps once a second. One read
// of the list instead tells which nodes hold a lock, and only the others
// are tested: 0.9 ms and about 1.9 ms. The read costs the same for every
// lock on the machine, this board's or not, so it pays only on a big board.
//
// A hint, never the last word: a node listed as locked is passed over as
// alive, every other is tested as before, and on a network file system the
// list knows only this machine's locks, so other machines' nodes are tested
// as before too. Only fcntl locks count (POSIX and OFDLCK, the kinds that
// keep a session's byte), never flock(2)'s whole-file ones, and never a
// request still waiting.
#pragma once

#include <sys/types.h>

#include <string_view>
#include <vector>

class LockCensus {
 public:
  // The locks on the file open as fd, for bytes 0 to last; one that lists
  // nothing when the list cannot be read.
  static LockCensus of(int fd, int last);
  // The same from the list's text, for the file dev/ino.
  static LockCensus from_text(std::string_view text, dev_t dev, ino_t ino, int last);

  // Whether the list showed a lock covering byte.
  bool listed(int byte) const {
    return byte >= 0 && static_cast<std::size_t>(byte) < locked_.size() && locked_[static_cast<std::size_t>(byte)] != 0;
  }
  // Lists nothing from now on: for a list found wrong.
  void forget() { locked_.clear(); }

 private:
  std::vector<char> locked_;  // a byte each, 1 where listed
};
