// Where the viewer draws on the caller's screen, the prompt line, the footer
// and the timed key wait that drives the automatic redraw.
#pragma once

#include <cstdint>

namespace who_online {

// Set by the viewer's main at the start of each run; read everywhere else.
extern bool ansi_mode;           // the caller uses ANSI
extern std::int16_t list_row;    // row of the first node line; 0 = lines are simply printed
extern std::int16_t prompt_row;  // row of the footer and prompts; 0 = a new line instead
// Paging, for an ANSI caller whose list is taller than the screen: the list
// shows page_size nodes from first_node, and the footer says which.
extern std::int16_t page_size;   // 0 = the whole list is on screen
extern std::int16_t first_node;  // from 1

// The first node of the page before or after the one shown, clamped so that
// every page is full: the last one ends with the last node.
std::int16_t next_page_start(int node_count);
std::int16_t previous_page_start();
// first_node brought back within the list after a change of page size.
void clamp_first_node(int node_count);

// The caller's screen width when the viewer's lines must be cut to fit it
// (an ANSI caller narrower than a node line), else 0: set at each full
// redraw. Plain callers and screens of 80 columns or more get every line
// whole, as ever.
extern int cut_width;
// Pipe-coded text with every line cut to cut_width - 1 characters, so that
// none reaches the last column and wraps; as print_pipe when cut_width is 0.
void print_pipe_fitted(const char* text);

// Brings the cursor to the start of the prompt line, cleared, or starts a new
// line when prompts are not positioned.
void goto_prompt_line();
// While paging, the footer also names the paging keys and the nodes shown.
void show_footer();
// The first key pressed within seconds, polled every tenth of a second; 0
// when none came (at once for seconds <= 0).
int wait_key_timeout(int seconds);

}  // namespace who_online
