/*
 * Runs the viewer's main against a recording host and compares what the host saw, in order, with
 * an expected transcript. The fixture builds a four-node system in a temporary directory, a test
 * queues keys and lines, and run() then plays the whole session. Input must be queued before
 * run(), because waiting beyond the script's end counts as a failure. The string constants are
 * shared pieces of the expected screen, so a change of layout in the viewer has to be matched
 * here.
 */
#include "who_online/who_online.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "host/best_effort.h"
#include "tests/support/recording_host.h"
#include "tests/support/system_dir.h"

namespace who_online {
namespace {

// Backslashes are doubled because the transcript shows control characters as escapes. The header
// has five line feeds, so on a cleared screen the list starts at row 6.
const std::string kHeader =
    "\\n  {color:15}Who's Online\\n\\n  {color:7}Node  User                       Location         Doing\\n  "
    "{color:8}" +
    std::string(75, '-') + "{color:7}\\n";
const std::string kFooter =
    "                    {color:7}[ {color:4}M{color:7} = message a node   {color:4}Enter{color:7} = quit ]";
const std::string kLine1 =
    "  {color:7}   1  {color:15}Alice                      {color:7}Austin           {color:12}"
    "Checking who's online{color:7}\\n";
// Node 2 has a record with an empty name, while node 4 has no record at all; both must read as
// free.
const std::string kLine2 = "  {color:7}   2  {color:8}Waiting for a call{color:7}\\n";
const std::string kLine3 =
    "  {color:7}   3  {color:15}Bob                        {color:7}Boston           {color:12}"
    "Chatting{color:7}\\n";
const std::string kLine4 = "  {color:7}   4  {color:8}Waiting for a call{color:7}\\n";

// One round is an empty key poll plus a 100 ms pause, so 50 rounds make the default 5 seconds
// between redraws.
std::string idle_rounds(int rounds) {
  std::string out;
  for (int i = 0; i < rounds; ++i) out += "{poll}{pause:100}";
  return out;
}

std::string repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

class Viewer : public ::testing::Test {
 protected:
  Viewer() {
    host.set_system_path(dir.path());
    host.set_node(1, 4);
    host.set_caller("Alice", "", true);
    host.set_sysop("Sam Sysop");
    dir.write_online({online("Alice", "Austin", -2), online(""), online("Bob", "Boston", -1)});
  }

  // Puts a program name ahead of the parameters, as argv expects. A viewer that waits with no
  // input left is reported with its transcript and yields -1 instead of hanging the test.
  int run(const std::vector<std::string>& parameters = {}) {
    std::vector<std::string> args = {"who_online"};
    args.insert(args.end(), parameters.begin(), parameters.end());
    try {
      return call_module_main(main, args);
    } catch (const ScriptEnded&) {
      ADD_FAILURE() << "the viewer waited after the script ran out:\n" << host.transcript();
      return -1;
    }
  }

  // WHO.ANS in the default text directory.
  void use_screen_file(const std::string& bytes) {
    std::filesystem::create_directory(dir.file("text"));
    format_into(host.data.config.text_path, sizeof host.data.config.text_path, "%s", dir.file("text").c_str());
    dir.write("text/WHO.ANS", bytes);
  }

  // Declared before host so that it is destroyed after it; the host works with paths inside this
  // directory.
  SystemDir dir;
  RecordingHost host;
};

TEST_F(Viewer, AnsiCallerWithoutScreenFilesGetsTheListRedrawnInPlace) {
  // The redraw comes at 5000 ms. The poll right after it finds nothing, and the one at 5100 ms
  // picks up the key.
  host.press_at(5050, 'q');  // after one redraw, during the second wait's first pause
  EXPECT_EQ(run(), 0);
  // Each row is erased before it is written, so a shorter line leaves no remains of a longer one.
  const std::string list =
      "{move:1,6}{eol}" + kLine1 + "{move:1,7}{eol}" + kLine2 + "{move:1,8}{eol}" + kLine3 + "{move:1,9}{eol}" + kLine4;
  EXPECT_EQ(host.transcript(), "\\x0c" + kHeader + "{move:1,6}" + list + "{color:8} " + repeated("\\xc4", 77) +
                                   "\\n{move:1,11}{eol}" + kFooter + idle_rounds(50) + list + idle_rounds(1) +
                                   "{poll:q}{color:7}\\n");
  EXPECT_EQ(dir.read("USERDOES.1"), "Checking who's online") << "left standing after the viewer ends";
}

TEST_F(Viewer, ScreenFileLineFeedsPlaceTheList) {
  use_screen_file(repeated("art\r\n", 8));
  host.press("q");
  run();
  // Eight line feeds put the list at row 8. Four nodes fill rows 8 to 11, the rule takes row 12
  // and the footer row 13.
  EXPECT_EQ(host.transcript(), "\\x0c" + repeated("art\\r\\n", 8) + "{move:1,8}{move:1,8}{eol}" + kLine1 +
                                   "{move:1,9}{eol}" + kLine2 + "{move:1,10}{eol}" + kLine3 + "{move:1,11}{eol}" +
                                   kLine4 + "{color:8} " + repeated("\\xc4", 77) + "\\n{move:1,13}{eol}" + kFooter +
                                   "{poll:q}{color:7}\\n");
}

TEST_F(Viewer, ScreenFileWithoutLineFeedsLeavesTheListUnplacedAndStill) {
  use_screen_file("one line of art");
  host.press("q");
  run();
  const std::string transcript = host.transcript();
  // With no line feed to count there is no row to return to, so the viewer neither moves the
  // cursor nor polls, but blocks on a key despite the default refresh.
  EXPECT_EQ(transcript, "\\x0cone line of art" + kLine1 + kLine2 + kLine3 + kLine4 + "{color:8} " +
                            repeated("\\xc4", 77) + "\\n\\n" + kFooter + "{key:q}{color:7}\\n");
}

// The refresh of 3 has no effect without ANSI: the transcript shows blocking key waits and no
// polls. After the message the list is printed again below, without the header.
TEST_F(Viewer, PlainCallerGetsTheListAgainAfterAMessage) {
  host.set_caller("Alice", "", false);
  host.press("M");
  host.type_line("3");
  host.type_line("hi");
  host.press("x");
  run({"3"});
  const std::string list = kLine1 + kLine2 + kLine3 + kLine4;
  const std::string prompt = "  {color:12}[{color:4}\\xfe{color:12}] {color:8}";
  EXPECT_EQ(host.transcript(), "\\x0c" + kHeader + list + "{color:8} " + std::string(77, '-') + "\\n\\n" + kFooter +
                                   "{key:M}\\n" + prompt + "Send to node: {color:15}{input:2,3:3}\\n" + prompt +
                                   "Message: {color:7}{input:60,0:hi}\\n  {color:7}Message sent.{pause:1200}\\n" +
                                   list + "\\n" + kFooter + "{key:x}{color:7}\\n");
  EXPECT_EQ(dir.read("NOTIFY.3"), "|15Alice |07(node 1)|08: |07hi\n");
}

TEST_F(Viewer, AnsiMessageDialogueOverwritesTheFooterThenRedraws) {
  host.press("m");
  host.type_line("2");  // free: refused with a word
  host.press("q");
  run();
  const std::string transcript = host.transcript();
  const std::string after_dialogue = "{input:2,3:2}  {color:12}Nobody is on that node.{pause:1500}{move:1,6}{eol}";
  // Row 11 is the footer's: list start 6, four nodes, one rule.
  EXPECT_NE(transcript.find("{poll:m}{move:1,11}{eol}  {color:12}["), std::string::npos);
  EXPECT_NE(transcript.find(after_dialogue), std::string::npos) << transcript;
  EXPECT_NE(transcript.find(kLine4 + "{move:1,11}{eol}" + kFooter + "{poll:q}"), std::string::npos);
}

TEST_F(Viewer, RefreshParameterSetsTheRedrawInterval) {
  host.press_at(3050, 'q');
  run({"3"});
  // Thirty polls fill the 3 seconds before the redraw; then one at 3000 ms finds nothing and one
  // at 3100 ms gets the key.
  EXPECT_EQ(host.count(RecordingHost::Kind::Poll), 30 + 2);
  EXPECT_EQ(host.count(RecordingHost::Kind::Move), 1 + 4 + 1 + 4);  // list start, lines, footer, redrawn lines
}

// A command line and the values both globals must hold after the run.
struct ParameterCase {
  std::vector<std::string> parameters;
  int refresh;
  bool use_alias;
};

class Parameters : public Viewer, public ::testing::WithParamInterface<ParameterCase> {};

TEST_P(Parameters, SetRefreshAndAliases) {
  host.add_user("Alice", "Ace");
  host.press("q");
  run(GetParam().parameters);
  EXPECT_EQ(refresh, GetParam().refresh);
  EXPECT_EQ(use_alias, GetParam().use_alias);
  // Alice's alias appears in the list only while aliases are on, which proves the flag reaches the
  // output.
  EXPECT_EQ(host.text().find("Ace ") != std::string::npos, GetParam().use_alias);
  EXPECT_EQ(host.count(RecordingHost::Kind::Poll) > 0, GetParam().refresh > 0) << "no refresh: a plain key wait";
}

// Digits are read up to the first other character, so "10x" gives 10, and values above the 16-bit
// maximum stop at 32767. Unrecognised words are ignored, and of two numbers the last wins.
INSTANTIATE_TEST_SUITE_P(Cases, Parameters,
                         ::testing::Values(ParameterCase{{}, 5, true}, ParameterCase{{"3"}, 3, true},
                                           ParameterCase{{"/n"}, 5, false}, ParameterCase{{"/No"}, 5, false},
                                           ParameterCase{{"/Nope", "12"}, 12, false}, ParameterCase{{"0"}, 0, true},
                                           ParameterCase{{"10x"}, 10, true}, ParameterCase{{"32768"}, 32767, true},
                                           ParameterCase{{"99999999999999999999999"}, 32767, true},
                                           ParameterCase{{"-5", "/", "/x", "n", ""}, 5, true},
                                           ParameterCase{{"7", "2"}, 2, true}));

// The settings are globals that outlive a run, so the second run must undo the 9 and the "/n" of
// the first. One key is queued for each run.
TEST_F(Viewer, EveryRunStartsFromTheDefaults) {
  host.press("qq");
  run({"/n", "9"});
  run();
  EXPECT_EQ(refresh, 5);
  EXPECT_TRUE(use_alias);
}

}  // namespace
}  // namespace who_online
