// What a caller sees of their messages, as bytes for the caller's line
// (CP437, ANSI colours for ANSI callers): the messages that came while they
// were away, in the notice viewer's style with the time each came, and the
// pages of their history.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "common/user_messages.h"
#include "host/screen_size.h"

// Pipe colour codes as the modules read them, as colour sequences for an
// ANSI caller and as nothing for the others.
std::string render_pipe_text(std::string_view text, bool ansi);

// "2026-12-20 19:41" in the system's local time.
std::string message_time_text(std::int64_t time);

// The away screen for messages[first, last): a title, one line per message
// (its time, then the notice as notify_check shows it), the Enter prompt.
std::string away_screen(const std::vector<StoredMessage>& messages, std::size_t first, std::size_t last, bool ansi);
// How many messages one away page holds on a screen of that size.
std::size_t away_page_size(ScreenSize size);

// History pages, newest last: each entry numbered from 1 (oldest) with the
// sender's name, alias and node and the time on one line, the text on the
// next; every page ends at the prompt (a number to reply, Enter for more or
// to leave).
std::vector<std::string> history_pages(const std::vector<StoredMessage>& history, bool ansi, ScreenSize size);
