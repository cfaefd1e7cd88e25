// A web caller's line: the connection on standard input and output serves
// the page until the page opens its WebSocket; then a bridge process holds
// the connection and standard input and output become a telnet stream to
// it, so the session that follows is a telnet caller's in every way.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "nodehost/system/system_config.h"
#include "nodehost/web/web_door.h"

// Whether fds in and out are one connected socket, as socat's EXEC and a
// systemd socket with Accept=yes hand it over.
bool is_one_connection(int in, int out);

class AddressPlace;

class WebLine {
 public:
  // Serves the connection; opened() is false when it ended without asking
  // for the line. The caller's address (see web_caller_address) is then in
  // REMOTE_ADDR, where the session finds a caller's address.
  //
  // The connection holds one of its address's places at the web door (see
  // address_places.h) from its first byte, or, from a trusted proxy, from
  // its first request's headers, which name the caller; the upgrade takes
  // one at the login prompt. One beyond either limit is answered 429 and
  // logged as a refused connection. Throws FileError when the places
  // cannot be kept.
  WebLine(const System& system, const WebPlace& place, const DoorLimits& limits);
  // Hangs the telnet stream up and waits (a bounded time) for the bridge to
  // finish with the caller.
  ~WebLine();
  WebLine(const WebLine&) = delete;
  WebLine& operator=(const WebLine&) = delete;

  bool opened() const { return bridge_ > 0; }
  // The place held for the caller's address, for the login prompt to keep
  // until the caller has logged in; null when the address is not limited.
  std::unique_ptr<AddressPlace> take_address_place() { return std::move(address_place_); }

 private:
  pid_t bridge_ = -1;
  std::unique_ptr<AddressPlace> door_place_;     // while requests are served
  std::unique_ptr<AddressPlace> address_place_;  // from the upgrade on
};

// The place with the system's public pages, when the sysop offers them.
WebPlace web_place(const System& system, std::string asset_dir);
