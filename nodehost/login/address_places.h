// How many connections from one address may be at the login prompt at once,
// across all of a system's nodehost processes: the work before a login
// (a process, a prompt, a password check) is the same whoever connects, so
// one address must not take it all. Each address has its own run of places
// in one lock file (PlaceLocks), found by a hash of the address; two
// addresses that happen to share a run share its limit.
#pragma once

#include <memory>
#include <string>
#include <string_view>

class PlaceLocks;

inline constexpr const char* kAddressLockName = "CALLERS.LCK";

class AddressPlace {
 public:
  // Takes one of the limit places of address in the lock file at path
  // (limit at most kMaxConnectionsPerAddress), without waiting. Throws
  // FileError when the file cannot be used.
  AddressPlace(const std::string& path, std::string_view address, int limit);
  ~AddressPlace();
  AddressPlace(const AddressPlace&) = delete;
  AddressPlace& operator=(const AddressPlace&) = delete;

  // False: every place of the address was taken.
  bool held() const { return held_; }

 private:
  std::unique_ptr<PlaceLocks> locks_;
  bool held_ = false;
};
