// Where a caller's line comes from, as the program that started nodehost
// tells it in the environment: socat (SOCAT_PEERADDR), systemd's socket
// activation (REMOTE_ADDR) or sshd (SSH_CLIENT).
#pragma once

#include <functional>
#include <string>

// The caller's IP address in its usual text form (an IPv4 address mapped
// into IPv6 shown as IPv4), from the first of those variables that is set;
// empty for a local caller. A value that is no IP address gives
// kUnknownAddress, so nothing else the environment holds reaches a log or a
// listing, and a network caller is never taken for a local one.
inline constexpr const char* kUnknownAddress = "unknown";

std::string caller_address();

// The same from any environment: lookup returns a variable's value or null.
std::string caller_address_from(const std::function<const char*(const char*)>& lookup);
