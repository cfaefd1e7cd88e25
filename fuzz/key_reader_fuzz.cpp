// The key reader and line editor on a caller's raw bytes. Byte 0: bits 0-3
// the size of the pieces the bytes arrive in (plus one), bit 4 the Escape
// wait running out between pieces; byte 1: the line's length limit, bit 7
// digits only. Every key must be a byte or a named key code, and the line
// must hold only what its mode allows, within its limit.
#include <string>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_targets.h"
#include "host/host_services.h"
#include "host/terminal/key_reader.h"
#include "host/terminal/line_editor.h"

namespace {

void check_line(const std::string& text, std::size_t max, bool digits) {
  FUZZ_CHECK(text.size() <= max);
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    FUZZ_CHECK(digits ? (b >= '0' && b <= '9') : (b >= 32 && b != 127));
  }
}

}  // namespace

int fuzz_key_reader(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = input_text(data, size);
  const SettingBytes settings(input.substr(0, 2));
  const std::string_view bytes = input.substr(input.size() < 2 ? input.size() : 2);
  const std::size_t piece = (settings.byte(0) & 0x0F) + 1u;
  const bool escape_waits = settings.bit(0, 4);
  const std::size_t max = settings.byte(1) & 0x7F;
  const bool digits = settings.bit(1, 7);

  KeyReader reader;
  LineEditor editor(static_cast<int>(max), digits ? kInputDigits : kInputText);
  std::string echo;
  const auto take_keys = [&] {
    while (reader.has_key()) {
      const int key = reader.take_key();
      FUZZ_CHECK(key > 0 && key <= kKeyUnknown);
      if (editor.take(key, echo)) {
        check_line(editor.text(), max, digits);
        editor = LineEditor(static_cast<int>(max), digits ? kInputDigits : kInputText);
      }
    }
  };
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    reader.feed(bytes.substr(at, piece));
    if (escape_waits) reader.escape_wait_over();
    take_keys();
  }
  reader.escape_wait_over();
  take_keys();
  FUZZ_CHECK(!reader.escape_pending());
  check_line(editor.text(), max, digits);
  return 0;
}
