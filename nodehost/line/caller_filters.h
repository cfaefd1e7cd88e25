// The stages of a caller's line, chosen once per line: the character set
// and, for TCP callers handed over by socat, the telnet protocol.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "nodehost/line/charset.h"
#include "nodehost/line/line_filter.h"

enum class LineProtocol { Plain, Telnet };

// The command line's choice ("utf8", "cp437", or empty for none), then the
// system's; when that is auto: CP437 for telnet callers, whose BBS terminal
// programs speak it, and the locale's otherwise.
Charset choose_charset(const std::string& option, CharsetChoice system_choice, LineProtocol protocol);

// Ordered from the caller inwards: the protocol is undone before any text is read.
std::vector<std::unique_ptr<LineFilter>> caller_filters(Charset charset, LineProtocol protocol);

// The character-set stage among them, for changing its mind once the
// caller's terminal has been asked; it lives as long as the line it goes to.
CharsetFilter& charset_stage(const std::vector<std::unique_ptr<LineFilter>>& filters);
