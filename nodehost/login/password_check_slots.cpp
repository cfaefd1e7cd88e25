#include "nodehost/login/password_check_slots.h"

#include <algorithm>

#include "nodehost/login/place_locks.h"

namespace {
using Clock = std::chrono::steady_clock;
// A wait on one busy slot before looking at all of them (and at the caller)
// again: short, so that a caller who has gone gives up the waiting place
// soon after.
constexpr std::chrono::milliseconds kOneSlotWait{50};
}  // namespace

PasswordCheckSlot::PasswordCheckSlot(const std::string& path, Clock::time_point deadline,
                                     const std::function<bool()>& still_wanted, int slots, int queue)
    : locks_(std::make_unique<PlaceLocks>(path)) {
  slots = std::max(slots, 1);
  const auto take_free_slot = [&] {
    for (int slot = 0; slot < slots; ++slot) {
      if (locks_->take(slot)) return true;
    }
    return false;
  };
  // A caller who left while waiting gets no check, even with the slot had.
  const auto held = [&] {
    locks_->check_still_named();
    turn_ = still_wanted && !still_wanted() ? CheckTurn::Abandoned : CheckTurn::Held;
  };
  if (still_wanted && !still_wanted()) {
    turn_ = CheckTurn::Abandoned;
    return;
  }
  if (take_free_slot()) {
    held();
    return;
  }

  // Waiting places follow the slots in the file.
  int place = -1;
  for (int i = 0; i < queue && place < 0; ++i) {
    if (locks_->take(slots + i)) place = slots + i;
  }
  if (place < 0) {
    turn_ = CheckTurn::Busy;
    return;
  }
  for (int round = 0;; ++round) {
    if (still_wanted && !still_wanted()) {
      turn_ = CheckTurn::Abandoned;
      return;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return;  // TimedOut
    // Waiting in turn on each slot, so the wait ends when any of them frees
    // within a fraction of a check's time.
    const int wait_ms = static_cast<int>(std::min(left, kOneSlotWait).count());
    if (locks_->take(round % slots, wait_ms) || take_free_slot()) {
      locks_->give_back(place);
      held();
      return;
    }
  }
}

PasswordCheckSlot::~PasswordCheckSlot() = default;  // closing the file frees the slot
