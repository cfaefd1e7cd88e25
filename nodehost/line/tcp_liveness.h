// A TCP caller whose link dies without a word (a cable pulled, a NAT that
// forgot the connection, a laptop closed) must not hold their node until the
// idle logoff. On a line that is a TCP connection (handed over by systemd or
// inetd; behind socat it is socat's, see docs/network.md) the kernel is told
// to give the connection up once the other side has been silent for the
// configured time: keepalive probes while nothing is sent, and a user
// timeout while sent data waits for its acknowledgement. The line then reads
// an error, which is a hang-up like any other.
#pragma once

#include <chrono>

struct KeepaliveTimers {
  int idle_seconds = 0;          // TCP_KEEPIDLE: quiet this long, then probe
  int interval_seconds = 0;      // TCP_KEEPINTVL: between probes
  int probes = 0;                // TCP_KEEPCNT: unanswered probes before giving up
  unsigned user_timeout_ms = 0;  // TCP_USER_TIMEOUT
};

// The timers that give a dead link up after about total: probes start after
// a third of it, and the rest is shared by the probes.
KeepaliveTimers keepalive_timers(std::chrono::seconds total);

// Sets them on fd when it is a TCP socket; anything else is left alone.
// False when fd is TCP and the kernel refused a setting.
bool watch_tcp_liveness(int fd, std::chrono::seconds total);
