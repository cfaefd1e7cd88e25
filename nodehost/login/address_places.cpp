#include "nodehost/login/address_places.h"

#include <cstdint>

#include "nodehost/login/place_locks.h"
#include "nodehost/system/system_config.h"

namespace {

// Runs of places in the file: enough that unrelated addresses rarely meet.
constexpr std::uint64_t kRuns = 1u << 16;

std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

}  // namespace

AddressPlace::AddressPlace(const std::string& path, std::string_view address, int limit)
    : locks_(std::make_unique<PlaceLocks>(path)) {
  const auto run = static_cast<off_t>(fnv1a(address) % kRuns * kMaxConnectionsPerAddress);
  for (int place = 0; place < limit && place < kMaxConnectionsPerAddress; ++place) {
    if (locks_->take(run + place)) {
      locks_->check_still_named();
      held_ = true;
      return;
    }
  }
}

AddressPlace::~AddressPlace() = default;  // closing the file frees the place
