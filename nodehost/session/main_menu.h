// The main menu as the caller sees it, and the entry a key chooses.
#pragma once

#include <string>
#include <vector>

#include "host/screen_size.h"
#include "nodehost/system/system_config.h"

inline constexpr const char* kMenuChoicePrompt = "Your choice: ";

// The whole menu screen in CP437, ready for the caller's line: cleared screen
// and colours for ANSI callers, plain lines for others; ends at the prompt.
std::string menu_screen(const MainMenu& menu, bool ansi);

// The menu for a screen of that size: no line longer than the screen is
// wide (entry texts are cut), and when the entries do not all fit, pages of
// them, each at a prompt that says other keys show more. One page, the same
// bytes as menu_screen, whenever everything fits the screen.
std::vector<std::string> menu_pages(const MainMenu& menu, bool ansi, ScreenSize size);

// The menu as this caller gets it: without the sysop's own entries unless
// they are the sysop.
MainMenu menu_for_caller(const MainMenu& menu, bool is_sysop);

// The entry whose key is key, letter case ignored; null for any other key.
const MenuEntry* menu_entry_for_key(const MainMenu& menu, int key);

// The menu's activity text as the words notify_check takes.
std::vector<std::string> activity_words(const std::string& activity);
