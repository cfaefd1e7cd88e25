// The directory one run of a sysop's program gets: its working directory and
// HOME, holding its drop file, removed with whatever the program left when
// the run ends. One a killed nodehost left behind is removed by a later run
// or by the sweep that clears the dead session's node.
#pragma once

#include <sys/types.h>

#include <string>

#include "host/unique_fd.h"

// The directory context and run directories are made in: $TMPDIR, else /tmp.
std::string context_parent_directory();

// This board's mark in its run directories' names, from its system
// directory's path: two boards sharing $TMPDIR never take each other's.
std::string board_tag(const std::string& system_path);

// "nodelink-program<node>-<board>-XXXXXX" in parent, mode 0700. While the
// object lives the directory is held by a lock, which tells a sweep that a
// live run owns it.
class RunDirectory {
 public:
  // Throws std::runtime_error, saying where and why, when it cannot be made.
  RunDirectory(const std::string& parent, const std::string& system_path, int node);
  ~RunDirectory();
  RunDirectory(const RunDirectory&) = delete;
  RunDirectory& operator=(const RunDirectory&) = delete;

  // Ends in '/'.
  const std::string& path() const { return path_; }

  // Opens it to a group as well (mode 0770), for a program run as another
  // user; it stays this user's, so that a later run can still take it.
  // Throws std::runtime_error when it cannot.
  void share_with_group(gid_t group) const;

 private:
  std::string parent_;
  std::string name_;
  std::string path_;
  UniqueFd fd_;  // locked while the run lives
};

// Removes from parent this board's run directories that no live run holds:
// only directories (never a link) of this user, named as this board's,
// emptied without following any link inside. Returns how many went.
int remove_left_run_directories(const std::string& parent, const std::string& system_path);
