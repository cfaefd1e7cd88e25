#include "nodehost/demo/who_screen.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "host/terminal/screen_writer.h"
#include "nodehost/demo/sauce.h"

namespace {

// A full 80-column line makes many terminals and viewers wrap before the
// CR LF arrives and so skip a row; the art stays one column short of it.
constexpr int kWidth = 79;

// DOS colours.
constexpr int kBlue = 1;
constexpr int kCyan = 3;
constexpr int kGrey = 7;
constexpr int kDarkGrey = 8;
constexpr int kBrightBlue = 9;
constexpr int kBrightCyan = 11;
constexpr int kWhite = 15;

// CP437.
constexpr char kFullBlock = '\xdb';
constexpr char kUpperHalf = '\xdf';
constexpr char kLowerHalf = '\xdc';
constexpr char kDoubleTopLeft = '\xc9';
constexpr char kDoubleTopRight = '\xbb';
constexpr char kDoubleBottomLeft = '\xc8';
constexpr char kDoubleBottomRight = '\xbc';
constexpr char kDoubleHorizontal = '\xcd';
constexpr char kDoubleVertical = '\xba';
constexpr char kCapLeft = '\xb5';   // ╡
constexpr char kCapRight = '\xc6';  // ╞
constexpr char kLine = '\xc4';      // ─
constexpr char kSquare = '\xfe';    // ■

struct Cell {
  char ch = ' ';
  int attr = kGrey;
};

// A screen of cells turned into ANSI text: colours sent only where they
// change, blanks at line ends left out, every line ended with CR LF.
class Canvas {
 public:
  explicit Canvas(int rows) : cells_(static_cast<std::size_t>(rows), std::vector<Cell>(kWidth)) {}

  void put(int column, int row, char ch, int attr) {
    if (row < 1 || row > static_cast<int>(cells_.size()) || column < 1 || column > kWidth) return;
    cells_[static_cast<std::size_t>(row - 1)][static_cast<std::size_t>(column - 1)] = Cell{ch, attr};
  }
  void text(int column, int row, std::string_view s, int attr) {
    for (char ch : s) put(column++, row, ch, attr);
  }
  void repeat(int column, int row, int count, char ch, int attr) {
    for (int i = 0; i < count; ++i) put(column + i, row, ch, attr);
  }

  std::string render() const {
    std::string out = ansi_colour_sequence(kGrey);
    int current = kGrey;
    for (const auto& row : cells_) {
      std::size_t end = row.size();
      while (end > 0 && row[end - 1].ch == ' ' && row[end - 1].attr / 16 == 0) --end;
      for (std::size_t i = 0; i < end; ++i) {
        const Cell& cell = row[i];
        // A blank shows only its background, so its foreground needs no change.
        const bool same_look = cell.attr == current || (cell.ch == ' ' && cell.attr / 16 == current / 16);
        if (!same_look) {
          out += ansi_colour_sequence(cell.attr);
          current = cell.attr;
        }
        out += cell.ch;
      }
      if (current != kGrey) {
        out += ansi_colour_sequence(kGrey);
        current = kGrey;
      }
      out += "\r\n";
    }
    return out;
  }

 private:
  std::vector<std::vector<Cell>> cells_;
};

// Letters six pixels high; two pixel rows make one text row of half blocks.
struct Glyph {
  char letter;
  std::array<std::string_view, 6> rows;
};

constexpr Glyph kGlyphs[] = {
    {'W', {"#...#", "#...#", "#.#.#", "#.#.#", "##.##", "#...#"}},
    {'H', {"#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
    {'O', {".###.", "#...#", "#...#", "#...#", "#...#", ".###."}},
    {'\'', {"#", "#", ".", ".", ".", "."}},
    {'S', {".####", "#....", ".###.", "....#", "....#", "####."}},
    {' ', {"..", "..", "..", "..", "..", ".."}},
    {'N', {"#...#", "##..#", "#.#.#", "#..##", "#...#", "#...#"}},
    {'L', {"#....", "#....", "#....", "#....", "#....", "#####"}},
    {'I', {"###", ".#.", ".#.", ".#.", ".#.", "###"}},
    {'E', {"#####", "#....", "####.", "#....", "#....", "#####"}},
};

const Glyph* glyph_of(char letter) {
  for (const Glyph& glyph : kGlyphs) {
    if (glyph.letter == letter) return &glyph;
  }
  return nullptr;
}

// The word in pixels, one empty column between letters; true = lit.
std::vector<std::vector<bool>> word_bitmap(std::string_view word) {
  std::vector<std::vector<bool>> bitmap(6);
  for (char letter : word) {
    const Glyph* glyph = glyph_of(letter);
    if (glyph == nullptr) continue;
    for (std::size_t y = 0; y < 6; ++y) {
      if (!bitmap[y].empty()) bitmap[y].push_back(false);
      for (char pixel : glyph->rows[y]) bitmap[y].push_back(pixel == '#');
    }
  }
  return bitmap;
}

// One text cell from a pair of pixels, upper and lower.
char half_block(bool top, bool bottom) {
  if (top && bottom) return kFullBlock;
  if (top) return kUpperHalf;
  if (bottom) return kLowerHalf;
  return ' ';
}

void draw_title(Canvas& canvas, int first_row, std::string_view word) {
  const auto bitmap = word_bitmap(word);
  // Light falls from above: white, bright cyan, cyan.
  constexpr int kRowColours[] = {kWhite, kBrightCyan, kCyan};
  const int width = static_cast<int>(bitmap[0].size());
  const int left = 1 + (kWidth - width) / 2;
  // Shading that fades out from both sides of the frame towards the title.
  constexpr char kShades[] = {'\xb0', '\xb1', '\xb2'};
  const int margin = left - 3;
  for (int text_row = 0; text_row < 3; ++text_row) {
    for (int i = 0; i < margin; ++i) {
      const char shade = kShades[2 - std::min(2, i * 3 / margin)];
      canvas.put(2 + i, first_row + text_row, shade, kBlue);
      canvas.put(kWidth - 1 - i, first_row + text_row, shade, kBlue);
    }
    const auto& top = bitmap[2 * static_cast<std::size_t>(text_row)];
    const auto& bottom = bitmap[2 * static_cast<std::size_t>(text_row) + 1];
    for (int x = 0; x < width; ++x) {
      const auto column = static_cast<std::size_t>(x);
      canvas.put(left + x, first_row + text_row, half_block(top[column], bottom[column]), kRowColours[text_row]);
    }
  }
}

void draw_frame(Canvas& canvas, int top, int bottom, const std::string& board_name) {
  canvas.put(1, top, kDoubleTopLeft, kBrightBlue);
  canvas.repeat(2, top, kWidth - 2, kDoubleHorizontal, kBlue);
  canvas.put(kWidth, top, kDoubleTopRight, kBrightBlue);
  for (int row = top + 1; row < bottom; ++row) {
    canvas.put(1, row, kDoubleVertical, kBlue);
    canvas.put(kWidth, row, kDoubleVertical, kBlue);
  }
  canvas.put(1, bottom, kDoubleBottomLeft, kBrightBlue);
  canvas.repeat(2, bottom, kWidth - 2, kDoubleHorizontal, kBlue);
  canvas.put(kWidth, bottom, kDoubleBottomRight, kBrightBlue);

  // The board's name set into the top edge: ══╡ Name ╞══
  const std::string label = " " + board_name + " ";
  const int at = 5;
  canvas.put(at, top, kCapLeft, kBrightBlue);
  canvas.text(at + 1, top, label, kWhite);
  canvas.put(at + 1 + static_cast<int>(label.size()), top, kCapRight, kBrightBlue);
}

}  // namespace

std::string make_who_screen(const std::string& board_name, int node_count) {
  // Rows: the frame 1-8 (title 3-5, subtitle 7), headings 9, rule 10, and
  // the empty row 11 the node list starts on.
  Canvas canvas(kWhoScreenLines - 1);
  draw_frame(canvas, 1, 8, board_name);
  draw_title(canvas, 3, "WHO'S ONLINE");

  const std::string subtitle = std::to_string(node_count) + " nodes, one caller on each: who, from where, doing what";
  const int subtitle_left = 1 + (kWidth - static_cast<int>(subtitle.size()) - 4) / 2;
  canvas.put(subtitle_left, 7, kSquare, kBrightBlue);
  canvas.text(subtitle_left + 2, 7, subtitle, kGrey);
  canvas.put(subtitle_left + 3 + static_cast<int>(subtitle.size()), 7, kSquare, kBrightBlue);

  // The headings sit over the columns of the node lines below them.
  canvas.text(3, 9, "Node", kBrightCyan);
  canvas.text(9, 9, "User", kBrightCyan);
  canvas.text(36, 9, "Location", kBrightCyan);
  canvas.text(53, 9, "Doing", kBrightCyan);
  canvas.repeat(2, 10, 77, kLine, kBlue);

  // The node list's own row: one more line feed after the art.
  const std::string art = canvas.render() + "\r\n";

  AnsiArtInfo info;
  info.title = "Who's online";
  info.author = "nodelink";
  info.group = "nodelink demo";
  info.date = "20261220";
  info.columns = 80;
  info.lines = kWhoScreenLines;
  return with_sauce(art, info);
}
