#include "common/pipe_colour.h"

#include "host/host_binding.h"

namespace {
bool is_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

void print_pipe(const char* text) {
  HostServices& out = host();
  int foreground = 7;
  int background = 0;
  for (const char* p = text; *p != '\0';) {
    // p[1] is checked before p[2] is looked at, so a code cut off by the NUL
    // never reads past the string.
    if (p[0] == '|' && is_digit(p[1]) && is_digit(p[2])) {
      const int value = (p[1] - '0') * 10 + (p[2] - '0');
      if (value <= 15) {
        foreground = value;
      } else if (value <= 23) {
        background = value - 16;
      }
      out.set_color(background * 16 + foreground);
      p += 3;
    } else {
      out.put_char(static_cast<unsigned char>(*p));
      ++p;
    }
  }
}
