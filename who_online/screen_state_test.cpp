#include "who_online/screen_state.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/recording_host.h"

namespace who_online {
namespace {

const std::string kFooter =
    "                    {color:7}[ {color:4}M{color:7} = message a node   {color:4}Enter{color:7} = quit ]";

struct FooterCase {
  bool ansi;
  std::int16_t prompt_row;
  std::string expected;
};

class Footer : public ::testing::TestWithParam<FooterCase> {};

TEST_P(Footer, StartsOnThePromptLineOrAFreshLine) {
  RecordingHost host;
  ansi_mode = GetParam().ansi;
  prompt_row = GetParam().prompt_row;
  show_footer();
  EXPECT_EQ(host.transcript(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, Footer,
                         ::testing::Values(FooterCase{true, 12, "{move:1,12}{eol}" + kFooter},
                                           FooterCase{true, 0, "\\n" + kFooter}, FooterCase{false, 12, "\\n" + kFooter},
                                           FooterCase{false, 0, "\\n" + kFooter}));

std::string idle_rounds(int rounds) {
  std::string out;
  for (int i = 0; i < rounds; ++i) out += "{poll}{pause:100}";
  return out;
}

TEST(WaitKeyTimeout, PollsTenTimesASecondThenGivesUp) {
  RecordingHost host;
  host.press_at(1'000'000, 'x');  // keeps the script alive, arrives far too late
  EXPECT_EQ(wait_key_timeout(5), 0);
  EXPECT_EQ(host.transcript(), idle_rounds(50));
  EXPECT_EQ(host.clock_ms, 5000);
}

TEST(WaitKeyTimeout, KeyPressedDuringTheThirdPauseComesFromTheFourthPoll) {
  RecordingHost host;
  host.press_at(250, 'x');
  EXPECT_EQ(wait_key_timeout(5), 'x');
  EXPECT_EQ(host.transcript(), idle_rounds(3) + "{poll:x}");
}

TEST(WaitKeyTimeout, NoSecondsNoPolls) {
  RecordingHost host;
  host.press("x");
  EXPECT_EQ(wait_key_timeout(0), 0);
  EXPECT_EQ(wait_key_timeout(-3), 0);
  EXPECT_TRUE(host.calls().empty());
}

}  // namespace
}  // namespace who_online
