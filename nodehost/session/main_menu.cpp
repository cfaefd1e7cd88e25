#include "nodehost/session/main_menu.h"

#include <algorithm>
#include <cctype>

namespace {

constexpr const char* kClearScreen = "\x1b[2J\x1b[H";
constexpr const char* kTitleColour = "\x1b[0;1;37m";  // bright white
constexpr const char* kBracketColour = "\x1b[0;34m";  // blue
constexpr const char* kKeyColour = "\x1b[0;1;36m";    // bright cyan
constexpr const char* kTextColour = "\x1b[0;37m";     // light grey

int folded(int key) { return key >= 0 && key <= 255 ? std::toupper(key) : key; }

constexpr const char* kPrompt = kMenuChoicePrompt;
constexpr const char* kMorePrompt = "Your choice (other keys: more): ";
// Rows around the entries: a blank one, the title, a blank one; a blank one
// and the prompt.
constexpr int kFrameRows = 5;
// "  [K] " before an entry's text.
constexpr std::size_t kEntryIndent = 6;

// Entries [first, last) under the title, then the prompt. Texts longer
// than text_width are cut.
std::string menu_page(const MainMenu& menu, bool ansi, std::size_t first, std::size_t last, std::size_t text_width,
                      const char* prompt) {
  const auto colour = [ansi](const char* sgr) { return ansi ? std::string(sgr) : std::string(); };
  std::string out = ansi ? kClearScreen : "\r\n";
  out += "\r\n  " + colour(kTitleColour) + menu.title + "\r\n\r\n";
  for (std::size_t i = first; i < last; ++i) {
    const MenuEntry& entry = menu.entries[i];
    out += "  " + colour(kBracketColour) + "[" + colour(kKeyColour) + entry.key + colour(kBracketColour) + "] " +
           colour(kTextColour) + entry.text.substr(0, text_width) + "\r\n";
  }
  out += "\r\n  " + colour(kTextColour) + prompt;
  return out;
}

}  // namespace

std::string menu_screen(const MainMenu& menu, bool ansi) {
  return menu_page(menu, ansi, 0, menu.entries.size(), std::string::npos, kPrompt);
}

std::vector<std::string> menu_pages(const MainMenu& menu, bool ansi, ScreenSize size) {
  // One column short of the width: a line that fills the last column makes
  // some terminals wrap.
  const std::size_t width = static_cast<std::size_t>(std::max(size.columns, kMinScreenColumns));
  const std::size_t text_width = width > kEntryIndent + 1 ? width - kEntryIndent - 1 : 1;
  const std::size_t count = menu.entries.size();
  const auto per_page = static_cast<std::size_t>(std::max(1, size.rows - kFrameRows));
  if (count <= per_page) return {menu_page(menu, ansi, 0, count, text_width, kPrompt)};
  std::vector<std::string> pages;
  for (std::size_t first = 0; first < count; first += per_page) {
    pages.push_back(menu_page(menu, ansi, first, std::min(count, first + per_page), text_width, kMorePrompt));
  }
  return pages;
}

MainMenu menu_for_caller(const MainMenu& menu, bool is_sysop) {
  MainMenu shown = menu;
  if (!is_sysop) {
    std::erase_if(shown.entries, [](const MenuEntry& entry) { return entry.sysop_only; });
  }
  return shown;
}

const MenuEntry* menu_entry_for_key(const MainMenu& menu, int key) {
  for (const MenuEntry& entry : menu.entries) {
    if (folded(static_cast<unsigned char>(entry.key)) == folded(key)) return &entry;
  }
  return nullptr;
}

std::vector<std::string> activity_words(const std::string& activity) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < activity.size()) {
    const std::size_t start = activity.find_first_not_of(' ', at);
    if (start == std::string::npos) break;
    const std::size_t end = std::min(activity.find(' ', start), activity.size());
    words.push_back(activity.substr(start, end - start));
    at = end;
  }
  return words;
}
