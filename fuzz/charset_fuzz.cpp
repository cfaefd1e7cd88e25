// The character-set stage on a caller's bytes, both ways. Byte 0 (plus one)
// is the size of the pieces input arrives in. Any CP437 text must come back
// unchanged from its UTF-8 form, whether it is decoded whole or in pieces.
#include <string>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_targets.h"
#include "nodehost/line/charset.h"

int fuzz_charset(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = input_text(data, size);
  const std::size_t piece = SettingBytes(input).byte(0) + 1u;
  const std::string_view bytes = input.substr(input.empty() ? 0 : 1);

  // As typed on a UTF-8 terminal.
  Utf8ToCp437 decoder;
  std::string typed;
  for (std::size_t at = 0; at < bytes.size(); at += piece) decoder.feed(bytes.substr(at, piece), typed);
  FUZZ_CHECK(typed.size() <= bytes.size());
  std::string exact;
  if (utf8_to_cp437_exact(bytes, exact)) FUZZ_CHECK(exact == typed);

  // As screen text for a UTF-8 caller, and back.
  std::string utf8;
  cp437_to_utf8(bytes, utf8);
  std::string back;
  FUZZ_CHECK(utf8_to_cp437_exact(utf8, back));
  FUZZ_CHECK(back == bytes);
  Utf8ToCp437 pieces;
  std::string pieced;
  for (std::size_t at = 0; at < utf8.size(); at += piece) pieces.feed(std::string_view(utf8).substr(at, piece), pieced);
  FUZZ_CHECK(pieced == bytes);

  for (Charset charset : {Charset::Utf8, Charset::Cp437}) {
    CharsetFilter filter(charset);
    std::string inward;
    std::string reply;
    filter.from_caller(bytes, inward, reply);
    FUZZ_CHECK(reply.empty());
    std::string out;
    filter.to_caller(bytes, out);
  }
  return 0;
}
