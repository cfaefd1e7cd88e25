// The main menu made from a nodehost.toml for a caller's screen of any
// plausible size, and the keys that choose from it. Bytes 0-3: the screen's
// rows and columns (16 bits each, high byte first, made plausible as the
// line makes them); the rest is the file. Entry lines must fit the screen's
// width and pages its height, every entry must be on a page and chosen by
// its key in either case, and no other key may choose anything.
#include <algorithm>
#include <cctype>
#include <string>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_targets.h"
#include "nodehost/session/main_menu.h"
#include "nodehost/system/system_config.h"

namespace {

// The page's lines as the caller sees them (escape sequences take no room):
// every entry's line is narrower than the screen, and a page holds no more
// entries than the rows left beside the title and the prompt (one at least).
std::size_t check_page(const std::string& page, ScreenSize size) {
  std::string visible;
  for (std::size_t i = 0; i < page.size(); ++i) {
    if (page[i] != '\x1b') {
      visible += page[i];
      continue;
    }
    while (i + 1 < page.size() && std::isalpha(static_cast<unsigned char>(page[i + 1])) == 0) ++i;
    ++i;
  }
  std::size_t entries = 0;
  for (std::size_t at = 0; at < visible.size();) {
    std::size_t end = visible.find("\r\n", at);
    if (end == std::string::npos) end = visible.size();
    const std::string_view line = std::string_view(visible).substr(at, end - at);
    if (line.substr(0, 3) == "  [") {
      ++entries;
      FUZZ_CHECK(line.size() < static_cast<std::size_t>(size.columns));
    }
    at = end + 2;
  }
  FUZZ_CHECK(entries >= 1 && entries <= static_cast<std::size_t>(std::max(1, size.rows - 5)));
  return entries;
}

}  // namespace

int fuzz_main_menu(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = input_text(data, size);
  const SettingBytes settings(input.substr(0, 4));
  const ScreenSize screen =
      plausible_screen_size(settings.byte(0) << 8 | settings.byte(1), settings.byte(2) << 8 | settings.byte(3));
  SystemSettings system;
  try {
    system =
        parse_system_settings(input.substr(input.size() < 4 ? input.size() : 4), "/srv/bbs/", "/srv/bbs/nodehost.toml");
  } catch (const ConfigError&) {
    return 0;
  }
  const MainMenu& menu = system.menu;
  for (bool ansi : {false, true}) {
    const std::vector<std::string> pages = menu_pages(menu, ansi, screen);
    std::size_t shown = 0;
    for (const std::string& page : pages) shown += check_page(page, screen);
    FUZZ_CHECK(shown == menu.entries.size());
  }
  for (int key = 0; key < 300; ++key) {
    const MenuEntry* entry = menu_entry_for_key(menu, key);
    const bool letter = key < 256 && std::isalpha(key) != 0;
    if (entry == nullptr) continue;
    FUZZ_CHECK(entry->key == key || (letter && std::toupper(entry->key) == std::toupper(key)));
  }
  for (const MenuEntry& entry : menu.entries) {
    FUZZ_CHECK(menu_entry_for_key(menu, static_cast<unsigned char>(entry.key)) == &entry);
    FUZZ_CHECK(menu_entry_for_key(menu, std::tolower(static_cast<unsigned char>(entry.key))) == &entry);
  }
  activity_words(menu.activity);
  return 0;
}
