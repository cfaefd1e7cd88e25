// The telnet stage on a network caller's bytes. Byte 0 (plus one) is the size
// of the pieces they arrive in, so sequences split across reads are tried.
// Any window size the caller reports must come out plausible. The same
// bytes then go the other way, as screen output.
#include <string>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_targets.h"
#include "nodehost/line/telnet_filter.h"

namespace {

void check_size(const TelnetFilter& filter) {
  const auto size = filter.reported_screen_size();
  if (!size) return;
  FUZZ_CHECK(size->rows >= kMinScreenRows && size->rows <= kMaxScreenRows);
  FUZZ_CHECK(size->columns >= kMinScreenColumns && size->columns <= kMaxScreenColumns);
}

// A terminal type reaches the log and the probe: a short printable word.
void check_terminal_type(const TelnetFilter& filter) {
  const auto type = filter.reported_terminal_type();
  if (!type) return;
  FUZZ_CHECK(!type->empty() && type->size() <= 40);
  for (char c : *type) FUZZ_CHECK(c > ' ' && c < 0x7f);
}

}  // namespace

int fuzz_telnet(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = input_text(data, size);
  const std::size_t piece = SettingBytes(input).byte(0) + 1u;
  const std::string_view bytes = input.substr(input.empty() ? 0 : 1);

  TelnetFilter filter;
  std::string inward;
  std::string reply = filter.opening();
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    const std::size_t before = inward.size();
    filter.from_caller(bytes.substr(at, piece), inward, reply);
    // Protocol bytes are taken out, never added: no piece yields more keys than bytes.
    FUZZ_CHECK(inward.size() - before <= piece);
    check_size(filter);
    check_terminal_type(filter);
    if (filter.broken()) {
      filter.from_caller(bytes.substr(at), inward, reply);
      FUZZ_CHECK(inward.size() - before <= piece);  // nothing more is taken from a broken line
      break;
    }
    reply.clear();
  }

  std::string out;
  filter.to_caller(bytes, out);
  FUZZ_CHECK(out.size() >= bytes.size());
  return 0;
}
