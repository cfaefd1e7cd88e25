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
struct LoginSettings;

inline constexpr const char* kAddressLockName = "CALLERS.LCK";
// The web door's own places, for connections that load the page: a browser
// opens up to six at once for one page besides its WebSocket, so an address
// has that many more there than at the login prompt, and the WebSocket
// that opens the line takes one of the login prompt's (CALLERS.LCK).
inline constexpr const char* kWebDoorLockName = "WEBDOOR.LCK";
inline constexpr int kBrowserConnections = 6;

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

// Whether connections from address (canonical, as caller_address gives it)
// count against the limit: there is one, the caller is on the network, and
// the address is not one of the sysop's exemptions.
bool limited_per_address(const LoginSettings& login, const std::string& address);

// How many of one address's connections may be at the web door at once.
int web_door_limit(const LoginSettings& login);

// Why one more was refused, as the log says it: with the limit, so that a
// sysop whose callers share an address sees what to raise or exempt.
std::string too_many_from_address(const LoginSettings& login);
std::string too_many_at_web_door(const LoginSettings& login);
