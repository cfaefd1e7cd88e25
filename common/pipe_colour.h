// Screen text with embedded colour codes: "|" and two decimal digits.
// 00-15 set the foreground, 16-23 the background (minus 16), 24-99 re-send
// the current pair. Every call starts from light grey on black without
// sending it; the pair reaches the host only with a code.
#pragma once

void print_pipe(const char* text);
