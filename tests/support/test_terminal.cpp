#include "tests/support/test_terminal.h"

#include <sys/ioctl.h>
#include <vterm.h>

#include <chrono>
#include <cstdint>

namespace {

// DOS colour numbers from what the emulator shows: ANSI's order onto DOS's,
// bold as the bright half.
int dos_colour(const VTermColor& colour, bool bold) {
  static constexpr int kDosOfAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  if (!VTERM_COLOR_IS_INDEXED(&colour)) return VTERM_COLOR_IS_DEFAULT_FG(&colour) ? 7 : -1;
  const int index = colour.indexed.idx;
  return kDosOfAnsi[index % 8] + ((bold || index >= 8) ? 8 : 0);
}

std::string utf8_of(std::uint32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

}  // namespace

EmulatedTerminal::EmulatedTerminal(const std::vector<std::string>& args, int rows, int cols)
    : rows_(rows), cols_(cols), vt_(vterm_new(rows, cols), vterm_free), program_(args, rows, cols) {
  vterm_set_utf8(vt_.get(), 1);
  screen_ = vterm_obtain_screen(vt_.get());
  vterm_screen_reset(screen_, 1);
}

EmulatedTerminal::~EmulatedTerminal() = default;

std::string EmulatedTerminal::row(int r) const {
  std::string text;
  for (int c = 0; c < cols_; ++c) text += cell_text(r, c + 1);
  return text.substr(0, text.find_last_not_of(' ') + 1);
}

std::string EmulatedTerminal::cell_text(int r, int c) const {
  VTermScreenCell cell{};
  vterm_screen_get_cell(screen_, VTermPos{r - 1, c - 1}, &cell);
  return cell.chars[0] == 0 ? " " : utf8_of(cell.chars[0]);
}

int EmulatedTerminal::colour(int r, int c) const {
  VTermScreenCell cell{};
  vterm_screen_get_cell(screen_, VTermPos{r - 1, c - 1}, &cell);
  return dos_colour(cell.fg, cell.attrs.bold != 0);
}

std::string EmulatedTerminal::screen() const {
  std::string all;
  for (int r = 1; r <= rows_; ++r) all += row(r) + "\n";
  return all;
}

int EmulatedTerminal::row_with(const std::string& text) const {
  for (int r = 1; r <= rows_; ++r) {
    if (row(r).find(text) != std::string::npos) return r;
  }
  return 0;
}

bool EmulatedTerminal::wait_for(const std::function<bool()>& shown, int guard_ms) {
  const auto guard = std::chrono::steady_clock::now() + std::chrono::milliseconds(guard_ms);
  for (;;) {
    draw();
    if (shown()) return true;
    if (!program_.read_more(50) && (program_.ended() || std::chrono::steady_clock::now() > guard)) {
      draw();
      return shown();
    }
  }
}

bool EmulatedTerminal::wait_for_text(int r, const std::string& text) {
  return wait_for([&] { return row(r).find(text) != std::string::npos; });
}

bool EmulatedTerminal::wait_for_anywhere(const std::string& text) {
  return wait_for([&] { return screen().find(text) != std::string::npos; });
}

void EmulatedTerminal::type(const std::string& keys) {
  for (char key : keys) {
    const std::size_t before = program_.output().size();
    program_.send(std::string(1, key));
    while (program_.output().size() == before && program_.read_more(50)) {
    }
  }
}

void EmulatedTerminal::resize(int rows, int cols) {
  draw();
  rows_ = rows;
  cols_ = cols;
  vterm_set_size(vt_.get(), rows, cols);
  struct winsize size {};
  size.ws_row = static_cast<unsigned short>(rows);
  size.ws_col = static_cast<unsigned short>(cols);
  ::ioctl(program_.master(), TIOCSWINSZ, &size);
}

int EmulatedTerminal::finish() {
  program_.read_to_end();
  draw();
  return program_.ended() ? program_.wait() : -1;
}

// Only whole UTF-8 characters go to the emulator: after a resize to a wider
// screen, libvterm has been seen to show a character split between two
// writes as U+FFFD.
void EmulatedTerminal::draw() {
  const std::string& out = program_.output();
  std::size_t end = out.size();
  for (std::size_t back = 1; back <= 3 && back <= end - drawn_; ++back) {
    const auto byte = static_cast<unsigned char>(out[end - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    if (length > back) end -= back;  // its last bytes have not come yet
    break;
  }
  if (drawn_ < end) {
    vterm_input_write(vt_.get(), out.data() + drawn_, end - drawn_);
    drawn_ = end;
  }
}
