#include "nodehost/session/password_check_slots.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "common/node_file_access.h"

namespace {
using Clock = std::chrono::steady_clock;
// A wait on one busy slot before looking at all of them again.
constexpr std::chrono::milliseconds kOneSlotWait{200};
}  // namespace

PasswordCheckSlot::PasswordCheckSlot(const std::string& path, Clock::time_point deadline, int slots) {
  fd_ = open_node_file(path.c_str(), O_RDWR | O_CREAT);
  if (fd_ < 0 || slots < 1) {
    unbounded_ = true;
    return;
  }
  for (int round = 0;; ++round) {
    for (int slot = 0; slot < slots; ++slot) {
      const LockResult got = lock_file_range(fd_, F_WRLCK, slot, 1, 0, LockOwner::OpenFile);
      if (got == LockResult::Locked) {
        held_ = true;
        return;
      }
      if (got == LockResult::NoLocks || got == LockResult::Failed) {
        unbounded_ = true;
        return;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return;
    // Waiting in turn on each slot, so the wait ends when any of them frees
    // within a fraction of a check's time.
    const int wait_ms = static_cast<int>(std::min(left, kOneSlotWait).count());
    const LockResult got = lock_file_range(fd_, F_WRLCK, round % slots, 1, wait_ms, LockOwner::OpenFile);
    if (got == LockResult::Locked) {
      held_ = true;
      return;
    }
  }
}

PasswordCheckSlot::~PasswordCheckSlot() {
  if (fd_ >= 0) ::close(fd_);  // frees the slot
}
