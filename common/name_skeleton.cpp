#include "common/name_skeleton.h"

#include <array>

namespace {

// One byte for each CP437 byte: what it is taken as in a key. Chosen by
// how the IBM VGA font draws them, which is what a CP437 caller sees:
//
//   blank             0x20 space, 0xFF no-break space          -> ' '
//   case              A-Z -> a-z; the CP437 pairs 0x80/0x87 C-cedilla,
//                     0x9A/0x81 U-diaeresis, 0x90/0x82 E-acute,
//                     0x8E/0x84 A-diaeresis, 0x8F/0x86 A-ring,
//                     0x92/0x91 AE, 0x99/0x94 O-diaeresis, 0xA5/0xA4 N-tilde
//                     -> the small letter
//   O                 0 (the font's zero is an O a little narrower) -> 'o'
//   stems             I, l, 1 (a stem with serifs that differ by a pixel
//                     or two), i (folding case makes I one with i),
//                     0xA1 i-acute and 0x8D i-grave (a tick where the dot
//                     is), 0xAD inverted ! (a dot over a stem, as i),
//                     0xB3 the box line (a bare stem)      -> 'l'
//   f                 0x9F florin (f with a tail below)  -> 'f'
//   dash              0xC4 the box line across            -> '-'
//
// Left as they are: letters whose marks are plain to see (diaeresis, ring,
// circumflex, tilde, cedilla, other accents: 0x8E A-diaeresis is not A),
// the Greek and mathematical letters (alpha, sharp s, mu, sigma, epsilon,
// theta: each differs from its Latin cousin by a stroke that shows), the
// raised and centred marks (degree, ordinals, middle dots), the broken bar
// "|" (drawn in two pieces, unlike l), and pairs of letters that read as
// one (rn and m, vv and w). CP437 has no character that draws nothing: what
// a name can hide is a pipe code, dropped before this table.
constexpr std::array<unsigned char, 256> make_table() {
  std::array<unsigned char, 256> table{};
  for (int b = 0; b < 256; ++b) table[static_cast<std::size_t>(b)] = static_cast<unsigned char>(b);
  for (int b = 'A'; b <= 'Z'; ++b) table[static_cast<std::size_t>(b)] = static_cast<unsigned char>(b - 'A' + 'a');
  constexpr unsigned char pairs[][2] = {{0x80, 0x87}, {0x9A, 0x81}, {0x90, 0x82}, {0x8E, 0x84},
                                        {0x8F, 0x86}, {0x92, 0x91}, {0x99, 0x94}, {0xA5, 0xA4}};
  for (const auto& pair : pairs) table[pair[0]] = pair[1];
  table[0xFF] = ' ';
  table['0'] = 'o';
  for (unsigned char stem : {'I', 'i', 'L', 'l', '1'}) table[stem] = 'l';
  for (unsigned char stem : {0xA1, 0x8D, 0xAD, 0xB3}) table[stem] = 'l';
  table[0x9F] = 'f';
  table[0xC4] = '-';
  return table;
}

constexpr std::array<unsigned char, 256> kKeyOf = make_table();

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool pipe_code_at(std::string_view text, std::size_t at) {
  return text[at] == '|' && at + 2 < text.size() && is_digit(text[at + 1]) && is_digit(text[at + 2]);
}

}  // namespace

std::string name_skeleton(std::string_view cp437) {
  std::string key;
  key.reserve(cp437.size());
  for (std::size_t at = 0; at < cp437.size();) {
    if (pipe_code_at(cp437, at)) {
      at += 3;
      continue;
    }
    const unsigned char folded = kKeyOf[static_cast<unsigned char>(cp437[at++])];
    if (folded == ' ' && (key.empty() || key.back() == ' ')) continue;
    key.push_back(static_cast<char>(folded));
  }
  if (!key.empty() && key.back() == ' ') key.pop_back();
  return key;
}

std::string_view signing_part(std::string_view skeleton) {
  std::string_view part = skeleton.substr(0, skeleton.find_first_of("(:"));
  while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
  return part;
}

bool names_a_notice_place(std::string_view skeleton) {
  return skeleton.find("(sysop") != std::string_view::npos || skeleton.find("(node") != std::string_view::npos;
}

bool holds_pipe_code(std::string_view cp437) {
  for (std::size_t at = 0; at < cp437.size(); ++at) {
    if (pipe_code_at(cp437, at)) return true;
  }
  return false;
}
