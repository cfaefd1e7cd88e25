// Lines a caller can repeat: the first few of each kind and address in a
// window written, the rest counted and said once the window is over, for
// every process of a system together.
#include "nodehost/system/log_repeats.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <vector>

#include "nodehost/system/event_log.h"
#include "tests/support/system_dir.h"

namespace {

// A clock the test moves: every process forked from it starts at its time.
std::time_t fake_now = 1'800'000'000;
std::time_t fake_clock() { return fake_now; }

std::string clock_text(std::time_t at) {
  std::tm local{};
  localtime_r(&at, &local);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

// The lines of the log after their stamps and pids.
std::vector<std::string> events_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find("]: ") + 3));
  return out;
}

struct Event {
  std::time_t at;  // seconds after the start
  const char* key;
  bool written;
  std::vector<std::string> summaries;  // with the window's start as +N
};

TEST(LogRepeats, TheFirstFewOfAWindowAreWrittenAndTheRestCountedUntilItIsOver) {
  RepeatLimit limit;
  limit.lines_per_window = 2;
  const std::time_t t0 = 1'800'000'000;
  const std::vector<Event> events = {
      {0, "a from 1", true, {}},
      {1, "a from 1", true, {}},
      {2, "a from 1", false, {}},
      {3, "a from 2", true, {}},  // another address has its own
      {30, "a from 1", false, {}},
      {59, "a from 2", true, {}},
      {60, "b", true, {"a from 1 (and 2 more in the minute from +0)"}},   // said by any line that comes
      {61, "a from 1", true, {}},                                         // a new window
      {62, "a from 2", false, {}},                                        // its window is from +3
      {200, "b", true, {"a from 2 (and 1 more in the minute from +3)"}},  // a window of only the few says nothing
      {100, "a from 1", true, {}},                                        // the clock set back: a new window
  };
  std::string bytes;
  for (const Event& e : events) {
    const RepeatVerdict verdict = count_repeat(bytes, e.key, t0 + e.at, limit);
    EXPECT_EQ(verdict.write, e.written) << e.key << " at +" << e.at;
    std::vector<std::string> expected;
    for (std::string text : e.summaries) {
      const auto plus = text.rfind('+');
      expected.push_back(text.substr(0, plus) + clock_text(t0 + std::stoi(text.substr(plus + 1))) + ")");
    }
    EXPECT_EQ(verdict.summaries, expected) << e.key << " at +" << e.at;
  }
}

// However many addresses come, the counts keep to kMaxRepeatKeys lines and
// the count of all: the oldest window ends early with what it has counted.
TEST(LogRepeats, TheCountsAreBounded) {
  RepeatLimit limit;
  limit.lines_per_window = 1;
  limit.lines_for_all = 1'000'000;
  const std::time_t t0 = 1'800'000'000;
  std::string bytes;
  count_repeat(bytes, "a from first", t0, limit);
  count_repeat(bytes, "a from first", t0, limit);
  std::vector<std::string> said;
  for (std::size_t n = 0; n < 2 * kMaxRepeatKeys; ++n) {
    const RepeatVerdict verdict = count_repeat(bytes, "a from " + std::to_string(n), t0 + 1, limit);
    EXPECT_TRUE(verdict.write);
    said.insert(said.end(), verdict.summaries.begin(), verdict.summaries.end());
  }
  EXPECT_EQ(said, std::vector<std::string>{"a from first (and 1 more in the minute from " + clock_text(t0) + ")"});
  EXPECT_EQ(static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n')), kMaxRepeatKeys + 1)
      << "and the count of all together";
  EXPECT_LT(bytes.size(), kMaxRepeatKeys * 40);

  // A torn or foreign line is dropped, not believed.
  std::string torn = "1800000000 9 a from x\n1800000000 a from y\n18000 3\n\n" + std::string(400, 'k') + "\n";
  EXPECT_FALSE(count_repeat(torn, "a from x", t0 + 1, limit).write);
  EXPECT_EQ(torn, "1800000000 10 a from x\n");
}

// A crowd of addresses is bounded together: past the lines for all, every
// line is counted, and said as one count once the window is over.
TEST(LogRepeats, ACrowdOfAddressesIsBoundedTogether) {
  RepeatLimit limit;
  limit.lines_per_window = 2;
  limit.lines_for_all = 10;
  const std::time_t t0 = 1'800'000'000;
  std::string bytes;
  int written = 0;
  for (int n = 0; n < 100; ++n) {
    const RepeatVerdict verdict = count_repeat(bytes, "a from " + std::to_string(n % 50), t0 + 1, limit);
    EXPECT_TRUE(verdict.summaries.empty());
    written += verdict.write ? 1 : 0;
  }
  EXPECT_EQ(written, 10);
  const RepeatVerdict later = count_repeat(bytes, "a from 0", t0 + 61, limit);
  EXPECT_TRUE(later.write);
  // 100 lines from 50 addresses, two each: all within their own limit, 90
  // past the limit for all.
  EXPECT_EQ(later.summaries, std::vector<std::string>{std::string(kRepeatAllKey) +
                                                      " 90 more refusals, failures and errors held back in the minute "
                                                      "from " +
                                                      clock_text(t0 + 1) + " (past 10 from every address together)"});
}

// Refused connections from one address, logged by four processes at once,
// give the first five lines and then one count of the rest, which fail2ban's
// filter still reads as that address's.
TEST(LogRepeats, AFloodFromManyProcessesLeavesAFewLinesAndTheCount) {
  SystemDir dir;
  LogSettings log{LogTo::File, dir.file("nodehost.log")};
  log.repeats.file = dir.file(kLogRepeatsName);
  log.repeats.clock = fake_clock;
  constexpr int kProcesses = 4;
  constexpr int kEach = 50;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int n = 0; n < kEach; ++n) log_connection_refused(log, "203.0.113.9", "too many at once from this address");
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  log_connection_refused(log, "198.51.100.7", "password checks busy");
  std::vector<std::string> lines = events_of(dir.read("nodehost.log"));
  const std::string refused = "refused connection from 203.0.113.9: too many at once from this address";
  std::vector<std::string> expected(kRepeatLinesPerWindow, refused);
  expected.push_back("refused connection from 198.51.100.7: password checks busy");
  EXPECT_EQ(lines, expected);

  const std::time_t start = fake_now;
  fake_now += 60;
  log_login_failed(log, "192.0.2.1", "Ann");
  lines = events_of(dir.read("nodehost.log"));
  ASSERT_EQ(lines.size(), expected.size() + 2);
  EXPECT_EQ(lines[lines.size() - 2], "refused connection from 203.0.113.9: (and " +
                                         std::to_string(kProcesses * kEach - kRepeatLinesPerWindow) +
                                         " more in the minute from " + clock_text(start) + ")");
  EXPECT_EQ(lines.back(), "failed login from 192.0.2.1: \"Ann\"");
  fake_now = start;
}

// Errors every connection meets are counted by their text; lines that are
// records (logins, logoffs) are never held back.
TEST(LogRepeats, ErrorsAreCountedByTheirTextAndRecordsNever) {
  SystemDir dir;
  LogSettings log{LogTo::File, dir.file("nodehost.log")};
  log.repeats.file = dir.file(kLogRepeatsName);
  log.repeats.clock = fake_clock;
  for (int n = 0; n < 3 * kRepeatLinesPerWindow; ++n) {
    log_error(log, "cannot lock /srv/bbs/CALLERS.LCK: Is a directory");
    log_error(log, "cannot read /srv/bbs/USERS.DAT: Permission denied");
    log_login(log, 1, "Ann Smith", "203.0.113.5");
    log_logoff(log, 1, "Ann Smith");
  }
  const std::vector<std::string> lines = events_of(dir.read("nodehost.log"));
  const auto count = [&](const std::string& text) { return std::count(lines.begin(), lines.end(), text); };
  EXPECT_EQ(count("error: cannot lock /srv/bbs/CALLERS.LCK: Is a directory"), kRepeatLinesPerWindow);
  EXPECT_EQ(count("error: cannot read /srv/bbs/USERS.DAT: Permission denied"), kRepeatLinesPerWindow);
  EXPECT_EQ(count("login on node 1: \"Ann Smith\" from 203.0.113.5"), 3 * kRepeatLinesPerWindow);
  EXPECT_EQ(count("logoff on node 1: \"Ann Smith\""), 3 * kRepeatLinesPerWindow);
}

// A count file that cannot be used lets every line through.
TEST(LogRepeats, AnUnusableCountFileLosesNoLine) {
  SystemDir dir;
  LogSettings log{LogTo::File, dir.file("nodehost.log")};
  log.repeats.file = dir.file("no/such/dir/") + kLogRepeatsName;
  for (int n = 0; n < 2 * kRepeatLinesPerWindow; ++n) log_login_failed(log, "203.0.113.5", "x");
  EXPECT_EQ(events_of(dir.read("nodehost.log")).size(), static_cast<std::size_t>(2 * kRepeatLinesPerWindow));
}

}  // namespace
