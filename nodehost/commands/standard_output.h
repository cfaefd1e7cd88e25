// What the commands print for the sysop or a script goes to standard output
// through stdio, and a command whose output cannot be written fails: main
// ends every such command with finish_standard_output().
#pragma once

#include <string_view>

// Writes text to stdout. A write that fails is remembered with its reason
// (a large text bypasses stdio's buffer, and the reason would be gone by the
// time the buffer is flushed).
void write_out(std::string_view text);

// Flushes stdout and std::cout. When anything written to them was lost, says
// so on stderr ("nodehost: standard output: No space left on device") and
// returns false.
bool finish_standard_output();
