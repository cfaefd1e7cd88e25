// The demo system's own who's-online header, WHO.ANS: CP437 block and box
// art in ANSI colour for an 80-column screen, then the SAUCE record that
// says what it is.
#pragma once

#include <string>

// Line feeds in the file before its Ctrl-Z. The viewer starts the node list
// on the row of the last one, which here is the empty row under the art.
inline constexpr int kWhoScreenLineFeeds = 11;
// Rows the art is drawn on: every line feed's row, the empty last one included.
inline constexpr int kWhoScreenLines = kWhoScreenLineFeeds;

// The whole file. board_name and node_count go into the frame and the
// subtitle.
std::string make_who_screen(const std::string& board_name, int node_count);
