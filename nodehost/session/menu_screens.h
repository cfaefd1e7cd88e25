// The sysop's own screens on the menu: a menu screen file shown in place of
// the generated list, and text files an entry shows a screenful at a time.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "host/screen_size.h"
#include "nodehost/line/paged_text.h"
#include "nodehost/system/system_config.h"

class CallerLine;
class CallerKeys;

inline constexpr const char* kMenuScreenAnsi = "MENU.ANS";
inline constexpr const char* kMenuScreenAscii = "MENU.ASC";

// The menu's pages: the text directory's MENU.ANS (ANSI callers) or
// MENU.ASC, then the prompt, when there is one; else the generated list
// (menu_pages). A file that cannot be read is logged and the list shown.
std::vector<std::string> menu_screen_pages(const System& system, const MainMenu& menu, bool ansi, ScreenSize size);

// The file a screenful at a time at the caller's size. Nothing (and the
// reason logged) when it cannot be read.
std::optional<Paged> show_text_file(CallerLine& line, CallerKeys& keys, const System& system, const std::string& path,
                                    bool ansi, std::optional<std::chrono::steady_clock::time_point> deadline);
