#include "notify_check/notify_check.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/recording_host.h"
#include "tests/support/system_dir.h"

namespace {

// What one notice looks like on screen, colour calls included.
std::string marker(const std::string& line) { return "\\n {color:12}[{color:4}\\xfe{color:12}] {color:7}" + line; }
const std::string kPressEnter =
    "\\n\\n                                {color:7}[ {color:4}PRESS ENTER{color:7} ]{key_of:\\r:\\r}{color:7}\\n";

class NotifyCheck : public ::testing::Test {
 protected:
  NotifyCheck() {
    host.set_system_path(dir.path());
    host.set_node(3, 6);
  }

  // Runs the module with the given parameters (argv[0] included).
  int run(std::vector<std::string> words) { return call_module_main(notify_check::main, std::move(words)); }

  SystemDir dir;
  RecordingHost host;
};

TEST_F(NotifyCheck, ShowsEachNoticeThenWaitsForEnterAndDeletesTheFile) {
  dir.write("NOTIFY.3", "a\r\n\r\nb\r\n");
  host.press("\r");
  notify_check::show_notifications();
  EXPECT_EQ(host.transcript(), "\\n" + marker("a") + marker("b") + kPressEnter);
  EXPECT_FALSE(dir.exists("NOTIFY.3"));
}

TEST_F(NotifyCheck, NoticesColourCodesTakeEffect) {
  dir.write("NOTIFY.3", "|15Ann|08: |07hi\n");
  host.press("\r");
  notify_check::show_notifications();
  EXPECT_EQ(host.transcript(), "\\n" + marker("{color:15}Ann{color:8}: {color:7}hi") + kPressEnter);
}

TEST_F(NotifyCheck, NothingToShowMeansNoPause) {
  // No key is scripted: a wait would end the test with ScriptEnded.
  dir.write("NOTIFY.3", "\r\n\n\r\r\n");
  notify_check::show_notifications();
  EXPECT_EQ(host.transcript(), "");
  EXPECT_FALSE(dir.exists("NOTIFY.3"));

  notify_check::show_notifications();  // no file at all
  EXPECT_EQ(host.transcript(), "");
}

TEST_F(NotifyCheck, OnlyThisNodesNoticesAreTaken) {
  dir.write("NOTIFY.4", "for node 4\n");
  dir.write("NOTIFY.33", "for node 33\n");
  notify_check::show_notifications();
  EXPECT_EQ(host.transcript(), "");
  EXPECT_EQ(dir.read("NOTIFY.4"), "for node 4\n");
  EXPECT_EQ(dir.read("NOTIFY.33"), "for node 33\n");
}

struct SplitCase {
  const char* what;
  std::string bytes;
  std::vector<std::string> notices;  // as the transcript shows them
};

class NoticeSplitting : public NotifyCheck, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(NoticeSplitting, LinesAreCutAsTheyAreRead) {
  dir.write("NOTIFY.3", GetParam().bytes);
  host.press("\r");
  notify_check::show_notifications();
  std::string expected = "\\n";
  for (const std::string& notice : GetParam().notices) expected += marker(notice);
  EXPECT_EQ(host.transcript(), expected + kPressEnter);
  EXPECT_FALSE(dir.exists("NOTIFY.3"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NoticeSplitting,
    ::testing::Values(
        SplitCase{"LongLine", std::string(150, 'x') + "\r\n", {std::string(119, 'x'), std::string(31, 'x')}},
        // The 119th byte ends the first read; the line end alone is then empty.
        SplitCase{"ExactlyFull", std::string(119, 'y') + "\r\nz\n", {std::string(119, 'y'), "z"}},
        SplitCase{"NoFinalLineEnd", "one\ntwo", {"one", "two"}},
        SplitCase{"LoneCarriageReturnsInside", "a\rb\r\r\n", {"a\\rb"}},
        // A NUL ends the text of its line; the next line is read as usual.
        SplitCase{"NulInsideALine", std::string("vis\0hidden\nnext\n", 16), {"vis", "next"}},
        SplitCase{"NulFirst", std::string("\0gone\nkept\n", 11), {"kept"}},
        SplitCase{"HighAndControlBytes", "\x01\xb0\xfe\x1b[2J\n", {"\\x01\\xb0\\xfe\\x1b[2J"}}),
    [](const auto& test) { return std::string(test.param.what); });

TEST_F(NotifyCheck, AVeryLongFileIsShownWhole) {
  std::string bytes;
  for (int i = 0; i < 20000; ++i) bytes += "notice " + std::to_string(i) + "\r\n";
  bytes += std::string(100000, 'L');  // one huge line without an end
  dir.write("NOTIFY.3", bytes);
  host.press("\r");
  notify_check::show_notifications();

  const std::string text = host.text();
  std::size_t markers = 0;
  for (std::size_t at = text.find('\xfe'); at != std::string::npos; at = text.find('\xfe', at + 1)) ++markers;
  EXPECT_EQ(markers, 20000u + (100000u + 118u) / 119u);
  EXPECT_NE(text.find("] notice 19999\n"), std::string::npos);
  EXPECT_EQ(host.count(RecordingHost::Kind::WaitKeyOf), 1);
  EXPECT_FALSE(dir.exists("NOTIFY.3"));
}

struct ActivityCase {
  const char* what;
  std::vector<std::string> parameters;
  std::string stored;
};

class ActivityText : public NotifyCheck, public ::testing::WithParamInterface<ActivityCase> {};

TEST_P(ActivityText, IsJoinedTidiedAndStored) {
  dir.write("USERDOES.3", "an old activity text here");
  std::vector<std::string> words{"notify_check"};
  words.insert(words.end(), GetParam().parameters.begin(), GetParam().parameters.end());
  EXPECT_EQ(run(words), 0);
  bool has = false;
  EXPECT_EQ(dir.read("USERDOES.3", &has), GetParam().stored);
  EXPECT_TRUE(has);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ActivityText,
    ::testing::Values(ActivityCase{"Joined", {"Reading", "the_message_base"}, "Reading the message base"},
                      ActivityCase{"CutTo26", {"Browsing_the_file_areas_now"}, "Browsing the file areas no"},
                      ActivityCase{"Quoted", {"\"Downloading\""}, "Downloading"}, ActivityCase{"None", {}, ""},
                      ActivityCase{"OnlySpacesAndUnderscores", {"_", "\"", "  "}, ""},
                      // The cut leaves "Reading the message      " whose trailing spaces go.
                      ActivityCase{
                          "TrailingSpacesAfterTheCut", {"Reading the message", "      x"}, "Reading the message"},
                      ActivityCase{"LeadingSpacesGo", {"", "", "Chat"}, "Chat"},
                      ActivityCase{"HighBytesKept", {"Caf\x82", "\xfe"}, "Caf\x82 \xfe"}),
    [](const auto& test) { return std::string(test.param.what); });

// Joining stops at the first word that, with its space and the end, would
// take the text to 200 bytes. Leading words of spaces make the stored text
// tell which words were taken.
TEST_F(NotifyCheck, JoiningStopsNearTheBufferEnd) {
  const std::string spaces(100, ' ');
  // 100 + 97 + 2 = 199: still taken.
  run({"notify_check", spaces, std::string(97, 'b')});
  EXPECT_EQ(dir.read("USERDOES.3"), std::string(26, 'b'));
  // 100 + 98 + 2 = 200: not taken, and neither is the short word after it.
  run({"notify_check", spaces, std::string(98, 'c'), "x"});
  EXPECT_EQ(dir.read("USERDOES.3"), "");
}

TEST_F(NotifyCheck, MainShowsNoticesBeforeStoringTheActivity) {
  dir.write("NOTIFY.3", "hello\n");
  host.press("\r");
  EXPECT_EQ(run({"notify_check", "Reading", "mail"}), 0);
  EXPECT_EQ(host.transcript(), "\\n" + marker("hello") + kPressEnter);
  EXPECT_FALSE(dir.exists("NOTIFY.3"));
  EXPECT_EQ(dir.read("USERDOES.3"), "Reading mail");
}

TEST_F(NotifyCheck, UnwritableActivityFileIsSkippedQuietly) {
  host.set_system_path(dir.path() + "missing-dir/");
  EXPECT_EQ(run({"notify_check", "Reading"}), 0);
  EXPECT_EQ(host.transcript(), "");
}

}  // namespace
