// The demo board's own art as the who's-online viewer shows it: the one
// place the demo's files meet a module's code, so it sits above both.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "nodehost/demo/who_screen.h"
#include "tests/support/recording_host.h"
#include "tests/support/system_dir.h"
#include "who_online/screen_file.h"
#include "who_online/screen_state.h"

TEST(WhoScreen, TheViewerShowsTheArtAndStartsTheListBelowIt) {
  SystemDir dir;
  RecordingHost host;
  host.set_system_path(dir.path());
  std::filesystem::create_directory(dir.file("TEXT"));
  const std::string text_path = dir.file("TEXT/");
  std::strcpy(host.data.config.text_path, text_path.c_str());
  const std::string file = make_who_screen("Test BBS", 8);
  dir.write("TEXT/WHO.ANS", file);
  who_online::ansi_mode = true;

  EXPECT_EQ(who_online::show_screen_file(), kWhoScreenLineFeeds);
  EXPECT_EQ(host.text(), file.substr(0, file.find('\x1a')));
}
