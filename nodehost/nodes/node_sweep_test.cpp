#include "nodehost/nodes/node_sweep.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/departure.h"
#include "common/node_file_access.h"
#include "nodehost/nodes/sweep_timer.h"
#include "nodehost/system/user_store.h"
#include "tests/support/fault_support.h"
#include "tests/support/recording_host.h"
#include "tests/support/system_dir.h"

namespace {

// How many a sweep cleared; nothing when it failed.
std::optional<int> cleared(const SettleResult& swept) {
  if (swept.failed()) return std::nullopt;
  return swept.cleared;
}

// Nodes 1 and 4 of four taken by live sessions of this process, node 3 free;
// node 2 is whatever a test puts there.
class NodeSweepTest : public ::testing::Test {
 protected:
  NodeSweepTest() {
    system.path = dir.path();
    system.settings.node_count = 4;
    system.settings.sysop_name = "Sys Op";
    system.settings.log.file = dir.file("nodehost.log");
    dir.write("USERS.DAT", "");
    add_user(user_base_path(system.path), NewUser{"Ann Smith", "Annie", "Leeds", "", true});
    add_user(user_base_path(system.path), NewUser{"Bob Jones", "", "York", "", true});
    add_user(user_base_path(system.path), NewUser{"Sys Op", "", "Here", "", true});
    EXPECT_EQ(claim_node(system.path, 4, 1, "Cid", "", first).node, 1);
    EXPECT_EQ(claim_node(system.path, 4, 4, "Dee", "", fourth).node, 4);
  }

  // Node 2's record as a session that died left it.
  void dead_on_node_2(const std::string& name) {
    NodeClaim claim;
    ASSERT_EQ(claim_node(system.path, 4, 2, name, "", claim).node, 2);
    claim.drop();
    dir.write("NOTIFY.2", "for the dead caller\n");
  }

  SystemDir dir;
  System system;
  NodeClaim first;
  NodeClaim fourth;
};

TEST_F(NodeSweepTest, ADeadSessionIsAnnouncedAsLogoffNoticeAnnouncesALogoff) {
  const struct {
    const char* name;
    bool hide_sysop;
    const char* notice;  // empty: nobody is told
  } cases[] = {
      {"Ann Smith", false, "Annie has logged off node 2\n"},
      {"bob jones", false, "Bob Jones has logged off node 2\n"},
      {"Gone Since", false, "Gone Since has logged off node 2\n"},  // no longer in the user base
      {"Sys Op", true, ""},
      {"Sys Op", false, "Sys Op has logged off node 2\n"},
  };
  for (const auto& c : cases) {
    system.settings.hide_sysop = c.hide_sysop;
    dead_on_node_2(c.name);
    EXPECT_EQ(cleared(sweep_dead_sessions(system)), 1) << c.name;
    EXPECT_EQ(dir.read_online(2).name[0], '\0') << c.name;
    EXPECT_FALSE(dir.exists("NOTIFY.2")) << c.name;
    EXPECT_EQ(dir.read("NOTIFY.1"), c.notice) << c.name;
    EXPECT_EQ(dir.read("NOTIFY.4"), c.notice) << c.name;
    EXPECT_FALSE(dir.exists("NOTIFY.3")) << c.name;
    dir.remove("NOTIFY.1");
    dir.remove("NOTIFY.4");
  }
  EXPECT_EQ(cleared(sweep_dead_sessions(system)), 0) << "nothing left to sweep";

  // The log has one line for each, naming the node and the caller.
  const std::string log = dir.read("nodehost.log");
  std::size_t lines = 0;
  for (std::size_t at = log.find("dead session swept on node 2: "); at != std::string::npos;
       at = log.find("dead session swept on node 2: ", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, std::size(cases)) << log;
  EXPECT_NE(log.find("dead session swept on node 2: \"Ann Smith\""), std::string::npos) << log;
}

// A sweep runs in some caller's session: a user base it cannot read must
// not reach that caller's screen (stderr), only the sysop's log.
TEST_F(NodeSweepTest, AnUnreadableUserBaseIsLoggedNotShown) {
  dead_on_node_2("Ann Smith");
  dir.remove("USERS.DAT");
  ASSERT_EQ(::mkdir(dir.file("USERS.DAT").c_str(), 0700), 0);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(cleared(sweep_dead_sessions(system)), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // Told by the name the record gives, without the alias the base would.
  EXPECT_EQ(dir.read("NOTIFY.1"), "Ann Smith has logged off node 2\n");
  const std::string log = dir.read("nodehost.log");
  EXPECT_NE(log.find(dir.file("USERS.DAT") + ": Is a directory"), std::string::npos) << log;
}

// The sweep comes as a timer of the session's loop, while the session waits
// for something else; whatever this thread has bound for module code stays
// bound.
TEST_F(NodeSweepTest, TheSweepTimerClearsDeadSessionsWhileTheSessionWaits) {
  RecordingHost bound_here;
  const HostData* before = &host_data();
  EventLoop loop;
  int looks = 0;
  {
    const SweepTimer sweeper(loop, system, std::chrono::milliseconds(10), [&looks] { ++looks; });
    dead_on_node_2("Ann Smith");
    loop.run_until([&] { return dir.read_online(2).name[0] == '\0'; },
                   std::chrono::steady_clock::now() + std::chrono::seconds(30));
  }
  EXPECT_EQ(dir.read_online(2).name[0], '\0');
  EXPECT_EQ(dir.read("NOTIFY.1"), "Annie has logged off node 2\n");
  EXPECT_EQ(&host_data(), before);
  EXPECT_GE(looks, 1);
}

// Of two sessions' timers one sweeps, and a session that has lost its node
// (may not sweep) leaves the turn to the other at once.
TEST_F(NodeSweepTest, ASessionThatMayNotSweepLeavesTheTurnToAnother) {
  using Clock = std::chrono::steady_clock;
  EventLoop loop;
  bool may[2] = {true, true};
  int looks[2] = {0, 0};
  const auto interval = std::chrono::milliseconds(10);
  const SweepTimer a(
      loop, system, interval, [&looks] { ++looks[0]; }, [&may] { return may[0]; });
  const SweepTimer b(
      loop, system, interval, [&looks] { ++looks[1]; }, [&may] { return may[1]; });
  const auto both_look_twice = [&] {
    const int from[2] = {looks[0], looks[1]};
    return loop.run_until([&] { return looks[0] >= from[0] + 2 && looks[1] >= from[1] + 2; },
                          Clock::now() + std::chrono::seconds(30));
  };
  ASSERT_TRUE(both_look_twice());
  ASSERT_NE(a.sweeping(), b.sweeping()) << "exactly one sweeps";
  const int holder = a.sweeping() ? 0 : 1;
  may[holder] = false;
  ASSERT_TRUE(both_look_twice());
  EXPECT_FALSE((holder == 0 ? a : b).sweeping());
  EXPECT_TRUE((holder == 0 ? b : a).sweeping());
}

// Sessions that may rest look only every long round, so the board's
// deputy keeps the short one and takes the sweeper's turn as soon as the
// sweeper goes: here the long round is an hour, so only the deputy can
// sweep within the test's guard.
TEST_F(NodeSweepTest, TheDeputyTakesOverFromASweeperThatGoesWhileTheOthersRest) {
  using Clock = std::chrono::steady_clock;
  EventLoop loop;
  const auto round = std::chrono::milliseconds(20);
  const auto long_round = std::chrono::hours(1);
  int looks[3] = {0, 0, 0};
  std::optional<SweepTimer> sessions[3];
  // Made one after another, so they look in this order.
  for (int i = 0; i < 3; ++i) {
    sessions[i].emplace(
        loop, system, round, [&looks, i] { ++looks[i]; }, std::function<bool()>{}, [] { return true; }, long_round);
  }
  ASSERT_TRUE(loop.run_until([&] { return looks[0] >= 2 && looks[1] >= 2 && looks[2] >= 1; },
                             Clock::now() + std::chrono::seconds(30)));
  EXPECT_TRUE(sessions[0]->sweeping());
  EXPECT_FALSE(sessions[0]->resting());
  EXPECT_TRUE(sessions[1]->standing_by());
  EXPECT_FALSE(sessions[1]->resting());
  EXPECT_FALSE(sessions[2]->sweeping() || sessions[2]->standing_by());
  EXPECT_TRUE(sessions[2]->resting());

  sessions[0].reset();  // the sweeper's session ends, however it ends: its locks go
  dead_on_node_2("Ann Smith");
  loop.run_until([&] { return dir.read_online(2).name[0] == '\0'; }, Clock::now() + std::chrono::seconds(30));
  EXPECT_EQ(dir.read_online(2).name[0], '\0') << "swept by the deputy";
  EXPECT_TRUE(sessions[1]->sweeping());
  EXPECT_FALSE(sessions[1]->standing_by()) << "its byte is the next resting session's";
  EXPECT_EQ(looks[2], 1) << "the resting session has not looked again";
}

// Where the watch cannot be trusted (may_rest says no) every session keeps
// the short round and nobody stands by: the board is as it was.
TEST_F(NodeSweepTest, SessionsThatMayNotRestKeepTheShortRound) {
  using Clock = std::chrono::steady_clock;
  EventLoop loop;
  const auto round = std::chrono::milliseconds(20);
  int looks[2] = {0, 0};
  const SweepTimer a(
      loop, system, round, [&looks] { ++looks[0]; }, {}, [] { return false; }, std::chrono::hours(1));
  const SweepTimer b(
      loop, system, round, [&looks] { ++looks[1]; }, {}, [] { return false; }, std::chrono::hours(1));
  ASSERT_TRUE(loop.run_until([&] { return looks[0] >= 3 && looks[1] >= 3; }, Clock::now() + std::chrono::seconds(30)));
  EXPECT_NE(a.sweeping(), b.sweeping());
  EXPECT_FALSE(a.standing_by() || b.standing_by());
  EXPECT_FALSE(a.resting() || b.resting());
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A sweeper killed half-way leaves the node's LOGOFF file saying how far it
// got; the next one goes on from there: no node told twice, none left out,
// one log line.
TEST_F(NodeSweepTest, ASweepGoesOnWhereAKilledOneStopped) {
  const std::string line = "Annie has logged off node 2\n";
  const struct {
    const char* what;
    const char* progress;  // after "for <this stay> 100\n"
    const char* notify_1;
    const char* notify_4;
    std::size_t log_lines;
  } cases[] = {
      {"killed before anything", "", "x", "x", 1},
      {"killed after the log line", "logged\n", "x", "x", 0},
      {"killed after telling node 1", "logged\nto 1 4\ntold 1\n", "", "x", 0},
      {"killed before clearing", "logged\nto 1 4\ntold 1\ntold 4\ndone\n", "", "", 0},
  };
  for (const auto& c : cases) {
    dead_on_node_2("Ann Smith");
    const std::string tag = stay_tag(record_owner(dir.read_online(2)));
    dir.write("LOGOFF.2", "for " + tag + " 100\n" + c.progress);
    const std::size_t lines_before = count_of(dir.read("nodehost.log"), "dead session swept on node 2");
    EXPECT_EQ(cleared(sweep_dead_sessions(system)), 1) << c.what;
    EXPECT_EQ(dir.read_online(2).name[0], '\0') << c.what;
    EXPECT_FALSE(dir.exists("LOGOFF.2")) << c.what;
    EXPECT_EQ(dir.read("NOTIFY.1"), std::string(c.notify_1) == "x" ? line : "") << c.what;
    EXPECT_EQ(dir.read("NOTIFY.4"), std::string(c.notify_4) == "x" ? line : "") << c.what;
    EXPECT_EQ(count_of(dir.read("nodehost.log"), "dead session swept on node 2") - lines_before, c.log_lines) << c.what;
    dir.remove("NOTIFY.1");
    dir.remove("NOTIFY.4");
  }
}

// Telling of a dead session waits for other nodes' NOTIFY files without the
// table's lock: while a sweeper waits on two files someone holds locked, a
// login gets its node at once, and the notices go out once the files are
// free again.
TEST_F(NodeSweepTest, AStuckNoticeFileHoldsUpNoLogin) {
  dead_on_node_2("Ann Smith");
  dir.remove("NOTIFY.2");
  std::optional<LockHolder> stuck_1(std::in_place, dir.file("NOTIFY.1"));
  std::optional<LockHolder> stuck_4(std::in_place, dir.file("NOTIFY.4"));
  ASSERT_TRUE(stuck_1->holding() && stuck_4->holding());

  const pid_t sweeper = ::fork();
  ASSERT_GE(sweeper, 0);
  if (sweeper == 0) ::_exit(cleared(sweep_dead_sessions(system, 5000)) == 1 ? 0 : 1);
  // The sweeper is at node 2 once its LOGOFF file names the targets.
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (dir.read("LOGOFF.2").find("\nto ") == std::string::npos && std::chrono::steady_clock::now() < guard) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_NE(dir.read("LOGOFF.2").find("\nto 1 4\n"), std::string::npos);

  NodeClaim login;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(claim_node(system.path, 4, 0, "Bob Jones", "", login, dead_session_settler(system, 0)).node, 3);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(2)) << "not held up by the 2 x 5 s the sweeper waits";
  EXPECT_EQ(cleared(sweep_dead_sessions(system, 0)), 0) << "another sweeper has node 2";
  EXPECT_STREQ(dir.read_online(2).name, "Ann Smith") << "kept until its notices are out";

  stuck_1.reset();
  stuck_4.reset();
  int status = 0;
  ASSERT_EQ(::waitpid(sweeper, &status, 0), sweeper);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the sweeper did not clear node 2";
  // The sweeper went on once the files were free: told, then cleared.
  EXPECT_EQ(dir.read_online(2).name[0], '\0');
  EXPECT_EQ(dir.read("NOTIFY.1"), "Annie has logged off node 2\n");
  EXPECT_EQ(dir.read("NOTIFY.4"), "Annie has logged off node 2\n");
}

// A file held locked for good: retried at later sweeps, then given up so
// the dead node is not kept from callers for ever.
TEST_F(NodeSweepTest, ANoticeFileLockedForGoodIsGivenUpOn) {
  dead_on_node_2("Ann Smith");
  const LockHolder stuck(dir.file("NOTIFY.1"));
  ASSERT_TRUE(stuck.holding());
  EXPECT_EQ(cleared(sweep_dead_sessions(system, 0)), 0);
  EXPECT_STREQ(dir.read_online(2).name, "Ann Smith");
  EXPECT_EQ(dir.read("NOTIFY.4"), "Annie has logged off node 2\n") << "a free node is told at once";
  // As though the departure began longer ago than the retries last.
  const std::string progress = dir.read("LOGOFF.2");
  const std::size_t space = progress.find(' ', 4);
  dir.write("LOGOFF.2", progress.substr(0, space) + " 100" + progress.substr(progress.find('\n')));
  EXPECT_EQ(cleared(sweep_dead_sessions(system, 0)), 1);
  EXPECT_EQ(dir.read("NOTIFY.4"), "Annie has logged off node 2\n") << "not told twice";
}

// Sessions die whenever they may: while sweeping for the others, or just
// after saying goodbye, while they tell the others or free their node. Each
// stay on a node is announced to every listener exactly once.
TEST_F(NodeSweepTest, EveryDeadSessionIsAnnouncedExactlyOnceWhoeverDiesWhen) {
  system.settings.node_count = 10;
  constexpr int kRounds = 8;
  constexpr int kPerRound = 6;
  std::mt19937 random(20261220);
  std::map<std::string, int> on_table;  // name -> node, for every stay that took a node
  auto reap = [](pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  };
  std::vector<pid_t> sweeping;
  for (int round = 0; round < kRounds; ++round) {
    for (int k = 0; k < kPerRound; ++k) {
      const std::string name = "C" + std::to_string(round) + "-" + std::to_string(k);
      const bool says_goodbye = k % 2 == 1;
      int report[2];
      int go[2];
      ASSERT_EQ(::pipe(report), 0);
      ASSERT_EQ(::pipe(go), 0);
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(report[0]);
        ::close(go[1]);
        NodeClaim claim;
        const int node = claim_node(system.path, 10, 0, name, "", claim, dead_session_settler(system, 200)).node;
        const char byte = static_cast<char>(node < 0 ? 0 : node);
        if (::write(report[1], &byte, 1) != 1 || node <= 0) ::_exit(0);
        if (says_goodbye) {
          char ignored;
          if (::read(go[0], &ignored, 1) != 1) ::_exit(0);
          // As a session leaves: its LOGOFF file, logoff_notice's telling, the release.
          const SystemDirectory dir_of_system{system.path};
          const std::string leaver = stay_tag(claim.owner());
          DepartureProgress::start(dir_of_system, node, leaver);
          DepartureProgress progress;
          if (progress.open(dir_of_system, node, nullptr, kLockWaitLimitMs)) {
            UserRecord user{};
            set_text_field(user.name, name);
            Telling telling{dir_of_system,
                            10,
                            node,
                            departure_announcement(user, node),
                            [](int, const OnlineRecord&) { return true; },
                            kLockWaitLimitMs,
                            0};
            tell_departure(progress, telling);
          }
          progress = DepartureProgress{};
          if (progress.open(dir_of_system, node, &leaver, kLockWaitLimitMs)) progress.note_done();
          release_node(system.path, claim);
          for (;;) ::pause();
        }
        for (;;) {
          sweep_dead_sessions(system);
          ::usleep(500);
        }
      }
      ::close(report[1]);
      ::close(go[0]);
      unsigned char node = 0;  // 0 to 10, as the child sent it
      const bool reported = ::read(report[0], &node, 1) == 1;
      ::close(report[0]);
      if (reported && node > 0) on_table[name] = node;
      if (says_goodbye && node > 0) {
        if (::write(go[1], "g", 1) != 1) ADD_FAILURE() << "cannot say goodbye";
        ::usleep(std::uniform_int_distribution<int>(0, 1500)(random));
        reap(pid);
      } else if (node > 0) {
        sweeping.push_back(pid);
      } else {
        reap(pid);
      }
      ::close(go[1]);
    }
    // Some of the sweepers die now, mid-sweep as like as not.
    std::shuffle(sweeping.begin(), sweeping.end(), random);
    while (sweeping.size() > 2) {
      ::usleep(std::uniform_int_distribution<int>(0, 3000)(random));
      reap(sweeping.back());
      sweeping.pop_back();
    }
  }
  for (pid_t pid : sweeping) reap(pid);
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (cleared(sweep_dead_sessions(system)) != 0 && std::chrono::steady_clock::now() < guard) {
  }
  for (int node = 1; node <= 10; ++node) {
    const std::string name = dir.read_online(node).name;
    EXPECT_TRUE(node == 1 || node == 4 ? !name.empty() : name.empty()) << "node " << node << ": " << name;
  }
  ASSERT_GT(on_table.size(), static_cast<std::size_t>(kRounds * kPerRound / 2)) << "few stays took a node";
  for (const char* listener : {"NOTIFY.1", "NOTIFY.4"}) {
    const std::string notices = dir.read(listener);
    std::size_t lines = 0;
    for (const auto& [name, node] : on_table) {
      const std::size_t told = count_of(notices, name + " has logged off node " + std::to_string(node) + "\n");
      EXPECT_EQ(told, 1u) << listener << ": " << name << " on node " << node;
      lines += told;
    }
    EXPECT_EQ(count_of(notices, "\n"), lines) << listener << ": nobody else announced";
  }
}

}  // namespace
