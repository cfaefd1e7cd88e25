// Test helpers for faults a unit test cannot cause in its own process: a
// full disk, a lock another process holds, permissions root ignores.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

// Runs body in a forked child and hands back what it reported (its return
// value) and how it ended: exit status, or 128 + the signal.
struct ChildReport {
  int status = -1;
  std::string text;
};
ChildReport run_in_child(const std::function<std::string()>& body);

// In a child: gives this process a mount namespace of its own (a user
// namespace too when not root) and mounts a tmpfs of size bytes on dir.
// Empty on success, else why it cannot be done here.
std::string mount_small_tmpfs(const std::string& dir, std::size_t size);

// In a child: makes this process an ordinary user that owns dir and the
// files in it, so permission bits count as they do for a sysop (root passes
// every check). Empty on success, else why not.
std::string become_owner_without_privileges(const std::string& dir);

// Another process holding an fcntl lock (F_WRLCK) on the whole of path
// until it is destroyed.
class LockHolder {
 public:
  explicit LockHolder(const std::string& path);
  ~LockHolder();
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  bool holding() const { return holding_; }

 private:
  pid_t pid_ = -1;
  bool holding_ = false;
};
