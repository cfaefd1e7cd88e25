// Pipe-colour text as it comes from files and other callers: every piece
// between NUL bytes is printed as one string.
#include <string>

#include "common/pipe_colour.h"
#include "fuzz/fuzz_host.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_targets.h"

int fuzz_pipe_colour(const std::uint8_t* data, std::size_t size) {
  const std::string text(input_text(data, size));
  FuzzHost host({}, 0);
  for (std::size_t at = 0; at <= text.size();) {
    print_pipe(text.c_str() + at);
    const std::size_t nul = text.find('\0', at);
    if (nul == std::string::npos) break;
    at = nul + 1;
  }
  return 0;
}
