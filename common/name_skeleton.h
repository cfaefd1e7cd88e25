// What a user's name or alias looks like on a caller's screen, reduced to a
// key: two texts with the same key read as the same person, so no user may
// take a name or alias whose key is another user's. Texts are CP437.
#pragma once

#include <string>
#include <string_view>

// The key ("skeleton") of a name or alias as a CP437 screen shows it:
// - pipe colour codes dropped (a "|" and two digits draw nothing, whatever
//   the number, as print_pipe reads them, left to right in one pass);
// - letter case folded, A-Z and the CP437 letters that come in both cases;
// - look-alikes folded to one byte (the table in name_skeleton.cpp);
// - blanks (space, 0xFF no-break space) made spaces, each run one space,
//   none at either end.
// Texts equal under user_names_match always have the same key.
std::string name_skeleton(std::string_view cp437);

// The part of a key that a signed notice ("<sender> (<place>): ...") would
// show as the sender, when the text itself holds a "(" or ":": the key up to
// the first of them, without the space before it. The whole key when it
// holds neither. A sender whose part before "(" is someone else's key
// would sign as them.
std::string_view signing_part(std::string_view skeleton);

// Whether a key names one of the places a signed notice gives after its
// sender, "(sysop)" or "(node N)": a caller's own name or alias may not, or
// their notices would read as signed twice.
bool names_a_notice_place(std::string_view skeleton);

// Whether the CP437 text holds a pipe colour code, as print_pipe reads one.
bool holds_pipe_code(std::string_view cp437);
