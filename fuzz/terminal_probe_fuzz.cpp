// The answers a caller's terminal gives the probe, and whatever else it
// sends meanwhile. Byte 0 (plus one) is the size of the pieces they arrive
// in. Every byte that is no report is kept, none is made up, and whatever
// the reports say, the size taken from them is a plausible screen.
#include <string>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_targets.h"
#include "nodehost/line/terminal_probe.h"

int fuzz_terminal_probe(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = input_text(data, size);
  const std::size_t piece = SettingBytes(input).byte(0) + 1u;
  const std::string_view bytes = input.substr(input.empty() ? 0 : 1);

  CursorReportReader reader;
  for (std::size_t at = 0; at < bytes.size(); at += piece) reader.feed(bytes.substr(at, piece));
  reader.finish();
  FUZZ_CHECK(reader.kept().size() <= bytes.size());
  FUZZ_CHECK(reader.reports() == 0 || reader.first().has_value());
  FUZZ_CHECK(reader.reports() < 2 || reader.second().has_value());

  const DetectedTerminal terminal = read_answers(reader, std::string(bytes.substr(0, 16)));
  FUZZ_CHECK(terminal.size.rows >= kMinScreenRows && terminal.size.rows <= kMaxScreenRows);
  FUZZ_CHECK(terminal.size.columns >= kMinScreenColumns && terminal.size.columns <= kMaxScreenColumns);
  FUZZ_CHECK(!terminal.size_reported || reader.reports() >= 2);
  FUZZ_CHECK(terminal.ansi || reader.reports() == 0);
  return 0;
}
