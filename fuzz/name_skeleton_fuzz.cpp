// Names and aliases as callers type them: two texts split at the first NUL.
// A key is plain (no capital A-Z, no no-break space, one space between
// words and none at the ends) and its own key unless its bytes spell a pipe
// code (a "|2|003" shows "|23"); a colour code before or after a text
// changes nothing of its key; two texts the login takes as one name always
// share one.
#include <string>

#include "common/name_skeleton.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_targets.h"
#include "host/user_base.h"

namespace {

void check_key(const std::string& text) {
  const std::string key = name_skeleton(text);
  if (!holds_pipe_code(key)) FUZZ_CHECK(name_skeleton(key) == key);
  FUZZ_CHECK(name_skeleton("|07" + text) == key && name_skeleton(text + "|15") == key);
  FUZZ_CHECK(key.find("  ") == std::string::npos);
  FUZZ_CHECK(key.empty() || (key.front() != ' ' && key.back() != ' '));
  for (char c : key) FUZZ_CHECK((c < 'A' || c > 'Z') && static_cast<unsigned char>(c) != 0xFF);
  const std::string_view part = signing_part(key);
  FUZZ_CHECK(key.compare(0, part.size(), part) == 0);
  FUZZ_CHECK(part.empty() || part.back() != ' ');
}

}  // namespace

int fuzz_name_skeleton(const std::uint8_t* data, std::size_t size) {
  const std::string text(input_text(data, size));
  const std::size_t nul = text.find('\0');
  const std::string a = text.substr(0, nul);
  const std::string b = nul == std::string::npos ? std::string() : text.substr(nul + 1);
  check_key(a);
  check_key(b);
  if (user_names_match(a, b)) FUZZ_CHECK(name_skeleton(a) == name_skeleton(b));
  return 0;
}
