// The logon screen: a file of the sysop's in the text directory, shown to
// each caller once logged in, before the logon modules: LOGON.ANS to ANSI
// callers (LOGON.ASC when there is none), LOGON.ASC to the others. Without
// one, nothing is shown.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "nodehost/system/system_config.h"

class CallerLine;
class CallerKeys;

inline constexpr const char* kLogonScreenAnsi = "LOGON.ANS";
inline constexpr const char* kLogonScreenAscii = "LOGON.ASC";
// More than any screen file a caller would read through.
inline constexpr std::size_t kLogonScreenLimit = std::size_t{64} * 1024;

// A screen file's bytes as the caller is to get them: for a plain caller,
// no control byte but tab, CR, LF and the end-of-file mark.
std::string screen_text_for_caller(const std::string& bytes, bool ansi);

// The file's lines as the caller is to get them: for a plain caller, no
// control byte but tab (no escape sequence reaches a terminal that cannot
// show it). Nothing when there is no file; one that cannot be read is
// logged and left out.
std::optional<std::string> logon_screen_text(const System& system, bool ansi);

// False when the caller hung up while it was shown.
bool show_logon_screen(CallerLine& line, CallerKeys& keys, const System& system, bool ansi,
                       std::optional<std::chrono::steady_clock::time_point> deadline);
