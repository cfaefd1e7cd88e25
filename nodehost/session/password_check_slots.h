// How many password checks run at once on one system, across all of its
// nodehost processes. A check takes 64 MiB for its moment (Argon2id,
// interactive limits), so a crowd of connections at the Name: prompt must not
// run them all at once; a caller beyond the slots waits for one, within the
// login's time limit. The slots are byte locks on one file of the system
// directory, held by open file description, so the kernel frees a slot with
// the process that held it.
#pragma once

#include <chrono>
#include <string>

inline constexpr int kPasswordCheckSlots = 4;
inline constexpr const char* kPasswordCheckLockName = "PWCHECK.LCK";

class PasswordCheckSlot {
 public:
  // Takes a slot of the lock file at path, waiting until deadline at most.
  PasswordCheckSlot(const std::string& path, std::chrono::steady_clock::time_point deadline,
                    int slots = kPasswordCheckSlots);
  ~PasswordCheckSlot();
  PasswordCheckSlot(const PasswordCheckSlot&) = delete;
  PasswordCheckSlot& operator=(const PasswordCheckSlot&) = delete;

  // Whether the check may run now: a slot is held, or no slot can be had at
  // all (the file cannot be made, or its file system keeps no locks), where
  // refusing every login would be worse than an unbounded check.
  bool may_check() const { return held_ || unbounded_; }

 private:
  int fd_ = -1;
  bool held_ = false;
  bool unbounded_ = false;
};
