#include "nodehost/session/main_menu.h"

#include <cctype>

namespace {

constexpr const char* kClearScreen = "\x1b[2J\x1b[H";
constexpr const char* kTitleColour = "\x1b[0;1;37m";  // bright white
constexpr const char* kBracketColour = "\x1b[0;34m";  // blue
constexpr const char* kKeyColour = "\x1b[0;1;36m";    // bright cyan
constexpr const char* kTextColour = "\x1b[0;37m";     // light grey

int folded(int key) { return key >= 0 && key <= 255 ? std::toupper(key) : key; }

}  // namespace

std::string menu_screen(const MainMenu& menu, bool ansi) {
  const auto colour = [ansi](const char* sgr) { return ansi ? std::string(sgr) : std::string(); };
  std::string out = ansi ? kClearScreen : "\r\n";
  out += "\r\n  " + colour(kTitleColour) + "Main menu\r\n\r\n";
  for (const MenuEntry& entry : menu.entries) {
    out += "  " + colour(kBracketColour) + "[" + colour(kKeyColour) + entry.key + colour(kBracketColour) + "] " +
           colour(kTextColour) + entry.text + "\r\n";
  }
  out += "\r\n  " + colour(kTextColour) + "Your choice: ";
  return out;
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
