// A stage between the caller's connection and the modules: the character set
// and, for network callers, the telnet protocol. The caller line runs every
// byte through its stages, in order from the caller inwards and back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/screen_size.h"

class LineFilter {
 public:
  virtual ~LineFilter() = default;
  // Bytes that arrived from the caller. What the modules should see goes to
  // inward; anything the stage must answer the caller itself (protocol
  // replies) goes to reply, which is sent to the caller as it is.
  virtual void from_caller(std::string_view in, std::string& inward, std::string& reply) = 0;
  // Bytes on their way to the caller; the result goes to out.
  virtual void to_caller(std::string_view in, std::string& out) = 0;
  // Sent to the caller once, when the line opens (e.g. protocol negotiation).
  virtual std::string opening() { return {}; }
  // The caller broke the stage's protocol in a way it cannot safely go on
  // from; the line ends as if the caller had hung up.
  virtual bool broken() const { return false; }
  // The caller's screen size, when the stage's protocol has reported one
  // (telnet's window size option); the latest report wins.
  virtual std::optional<ScreenSize> reported_screen_size() const { return std::nullopt; }
  // The name of the caller's terminal, when the stage's protocol has
  // reported one (telnet's terminal type option).
  virtual std::optional<std::string> reported_terminal_type() const { return std::nullopt; }
};
