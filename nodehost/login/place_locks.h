// A lock file of the system directory whose single bytes stand for places
// to be had by a limited number of processes at once (password checks, a
// caller's unauthenticated connections). Places are open-file-description
// locks, so the kernel frees them with whatever held them, however it ended.
//
// A limit that cannot be kept must never quietly stop limiting: a file that
// cannot be opened, is not a plain file, sits on a file system without
// locks, or was removed or replaced while it was being locked, is an error
// naming the file.
#pragma once

#include <sys/types.h>

#include <string>

#include "host/file_error.h"
#include "host/unique_fd.h"

class PlaceLocks {
 public:
  // Opens the file at path, making it if it is missing. Throws FileError.
  explicit PlaceLocks(std::string path);
  PlaceLocks(const PlaceLocks&) = delete;
  PlaceLocks& operator=(const PlaceLocks&) = delete;

  const std::string& path() const { return path_; }
  // Takes the place at offset, waiting up to wait_ms (0: not at all); false
  // when another process held it all along. Throws FileError.
  bool take(off_t place, int wait_ms = 0);
  void give_back(off_t place);
  // Throws FileError unless path still names the file this one locks:
  // a place taken in a file since removed or replaced limits nobody.
  void check_still_named() const;

 private:
  [[noreturn]] void fail(const std::string& why) const;

  std::string path_;
  UniqueFd fd_;  // closing it frees every place still held
};
