// The sysop's own header screen, WHO.ANS or WHO.ASC, found in the text
// directory of the caller's language or else in the default one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace who_online {

inline constexpr std::size_t kTextDirSize = 64;

// The caller's language's text directory, else the default one, ending in
// "/" unless empty. False (and out empty) when the directory to use does not
// fit in out: then it is not to be searched at all.
bool resolve_text_dir(char (&out)[kTextDirSize]);

// Shows the screen file and returns how many line feeds it held (at most
// 32767), or -1 when there is none.
std::int16_t show_screen_file();

}  // namespace who_online
