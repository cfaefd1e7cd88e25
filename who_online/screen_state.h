// Where the viewer draws on the caller's screen, the prompt line, the footer
// and the timed key wait that drives the automatic redraw.
#pragma once

#include <cstdint>

namespace who_online {

// Set by the viewer's main at the start of each run; read everywhere else.
extern bool ansi_mode;          // the caller uses ANSI
extern std::int16_t list_row;   // row of the first node line; 0 = lines are simply printed
extern std::int16_t prompt_row; // row of the footer and prompts; 0 = a new line instead

// Brings the cursor to the start of the prompt line, cleared, or starts a new
// line when prompts are not positioned.
void goto_prompt_line();
void show_footer();
// The first key pressed within seconds, polled every tenth of a second; 0
// when none came (at once for seconds <= 0).
int wait_key_timeout(int seconds);

}  // namespace who_online
