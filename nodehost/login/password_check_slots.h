// How many password checks run at once on one system, across all of its
// nodehost processes. A check takes 64 MiB for its moment (Argon2id,
// interactive limits), so a crowd of connections at the Name: prompt must not
// run them all at once; a caller beyond the slots waits for one, within the
// login's time limit, and a caller beyond the waiting places is told the
// board is busy. The slots and the waiting places are byte locks on one file
// of the system directory (PlaceLocks), so the kernel frees them with the
// process that held them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

class PlaceLocks;

inline constexpr int kPasswordCheckSlots = 4;
// Processes waiting for a slot at once (some 5 MiB each): room for a burst
// of callers, whom the slots serve within seconds, and a bound on the pile
// a flood from many addresses could make.
inline constexpr int kPasswordCheckQueue = 64;
inline constexpr const char* kPasswordCheckLockName = "PWCHECK.LCK";

enum class CheckTurn {
  Held,       // the check may run now
  Busy,       // every waiting place was taken
  TimedOut,   // no slot came free before the deadline
  Abandoned,  // the caller was gone before a slot came free
};

class PasswordCheckSlot {
 public:
  // Takes a slot of the lock file at path, waiting until deadline at most,
  // and only while still_wanted (asked first, then a few times a second)
  // says yes.
  // A lock file that cannot be used throws FileError naming it: the
  // check is never run unbounded.
  PasswordCheckSlot(const std::string& path, std::chrono::steady_clock::time_point deadline,
                    const std::function<bool()>& still_wanted = {}, int slots = kPasswordCheckSlots,
                    int queue = kPasswordCheckQueue);
  ~PasswordCheckSlot();
  PasswordCheckSlot(const PasswordCheckSlot&) = delete;
  PasswordCheckSlot& operator=(const PasswordCheckSlot&) = delete;

  CheckTurn turn() const { return turn_; }
  bool may_check() const { return turn_ == CheckTurn::Held; }

 private:
  std::unique_ptr<PlaceLocks> locks_;
  CheckTurn turn_ = CheckTurn::TimedOut;
};
