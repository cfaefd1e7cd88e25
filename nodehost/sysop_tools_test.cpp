// The sysop's shell tools against a running system: nodehost login sessions
// on pseudo-terminals of their own, and who, send, doing and kick run beside
// them as a sysop would. Every wait is bounded, so a broken session fails
// the test instead of hanging it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "tests/support/programs_for_anyone.h"
#include "tests/support/system_dir.h"
#include "tests/support/test_caller.h"
#include "tests/support/test_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kGuardMs = 30000;  // far beyond any wait that works, sanitized builds included
const std::string kMenuPrompt = "Your choice: ";

// A caller's session, read on from where the last wait stopped.
using Session = TestCaller;

class SysopTools : public ::testing::Test {
 protected:
  SysopTools() {
    EXPECT_EQ(nodehost({"init", sys(), "--nodes", "4", "--sysop", "Sys Op"}).status, 0);
    EXPECT_EQ(
        nodehost({"user", "add", sys(), "--name", "Ann Smith", "--alias", "Annie", "--location", "Springfield"}).status,
        0);
    EXPECT_EQ(nodehost({"user", "add", sys(), "--name", "Bob Jones", "--location", "Shelbyville"}).status, 0);
  }

  static ProgramResult nodehost(std::vector<std::string> args) {
    args.insert(args.begin(), NODEHOST_BIN);
    return run_program(args);
  }

  // The user's local login on node, at its menu; env entries come first.
  std::unique_ptr<Session> logged_in(const std::string& user, int node, const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = {"/usr/bin/env"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(), {NODEHOST_BIN, "login", sys(), "--user", user, "--node", std::to_string(node)});
    auto session = std::make_unique<Session>(argv);
    EXPECT_TRUE(session->wait_for(kMenuPrompt)) << session->output();
    return session;
  }

  // who_online from the menu: the list it drew, and back to the menu.
  static std::string who_online_list(Session& session) {
    session.type("w");
    EXPECT_TRUE(session.wait_for("message a node")) << session.output();
    const std::string list = session.output();
    session.type("q");
    EXPECT_TRUE(session.wait_for(kMenuPrompt));
    return list.substr(list.rfind("Node"));
  }

  nlohmann::json who_json() {
    const ProgramResult r = nodehost({"who", sys(), "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    return nlohmann::json::parse(r.out);
  }

  std::string sys() const { return dir.file("bbs"); }
  // The name in node's record of the system's table.
  std::string node_name(int node) const {
    const std::string table = dir.read("bbs/ONLINE.PRO");
    const std::size_t at = static_cast<std::size_t>(node - 1) * sizeof(OnlineRecord);
    return table.size() >= at + sizeof(OnlineRecord) ? std::string(table.c_str() + at) : std::string();
  }

  SystemDir dir;
};

// A line of the text listing, by its node number.
std::string who_line(const std::string& listing, int node) {
  const std::string start = "\n   " + std::to_string(node) + "  ";
  const std::size_t at = listing.find(start);
  if (at == std::string::npos) return {};
  return listing.substr(at + 1, listing.find('\n', at + 1) - at - 1);
}

TEST_F(SysopTools, WhoShowsWhatTheViewerShowsWithoutWritingAnything) {
  // Names as anyone may have written them: quotes, a backslash, CP437
  // letters, an escape sequence.
  std::string table;
  for (const OnlineRecord& record :
       {online("J\x94rg \"Q\" \\", "K\x94ln"), online(""), online("Evil\x1b[2J", "", -3), online("Sys Op")}) {
    table.append(reinterpret_cast<const char*>(&record), sizeof record);
  }
  dir.write("bbs/ONLINE.PRO", table);
  dir.write("bbs/USERDOES.1", "Reading mail");
  dir.write("bbs/SYSODOES.2", "Backing up");
  std::map<std::string, std::filesystem::file_time_type> before;
  for (const auto& entry : std::filesystem::directory_iterator(dir.file("bbs"))) {
    before[entry.path().filename()] = entry.last_write_time();
  }

  const nlohmann::json nodes = who_json();
  ASSERT_EQ(nodes.size(), 4u);
  const struct {
    const char* key;
    nlohmann::json values[4];
  } columns[] = {
      {"node", {1, 2, 3, 4}},
      {"occupied", {true, false, true, true}},
      {"name", {"J\u00F6rg \"Q\" \\", nullptr, "Evil\x1b[2J", "Sys Op"}},
      {"location", {"K\u00F6ln", nullptr, "", ""}},
      {"status", {0, nullptr, -3, 0}},
      {"doing", {"Reading mail", "Backing up", "In a shell", "Browsing"}},
      {"doing_from", {"caller", "sysop", "status", "status"}},
      // Records not written by a session of this host: nothing more is known.
      {"login_time", {nullptr, nullptr, nullptr, nullptr}},
      {"from", {nullptr, nullptr, nullptr, nullptr}},
  };
  for (const auto& column : columns) {
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(nodes[i][column.key], column.values[i]) << column.key << " " << i;
  }

  const ProgramResult text = run_program({NODEHOST_BIN, "who", sys()}, "", {"LC_ALL=C.UTF-8"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out.find('\x1b'), std::string::npos) << "a name's escape reached the sysop's terminal";
  EXPECT_NE(who_line(text.out, 1).find("J\u00F6rg \"Q\" \\  "), std::string::npos) << text.out;
  EXPECT_NE(who_line(text.out, 2).find("Backing up (sysop)"), std::string::npos) << text.out;
  EXPECT_NE(who_line(text.out, 3).find("Evil?[2J"), std::string::npos) << text.out;

  std::map<std::string, std::filesystem::file_time_type> after;
  for (const auto& entry : std::filesystem::directory_iterator(dir.file("bbs"))) {
    after[entry.path().filename()] = entry.last_write_time();
  }
  // The node lock's time marks the last sweep, as any look at the table
  // moves it; the lock itself stays empty.
  EXPECT_EQ(dir.read("bbs/ONLINE.LCK"), "");
  after.erase("ONLINE.LCK");
  before.erase("ONLINE.LCK");
  EXPECT_EQ(after, before);
}

TEST_F(SysopTools, WhoKnowsWhenAndWhereFromEachCallerCame) {
  const auto ann = logged_in("Ann Smith", 1, {"SOCAT_PEERADDR=192.0.2.7"});
  const auto bob = logged_in("Bob Jones", 3);

  const nlohmann::json nodes = who_json();
  EXPECT_EQ(nodes[0]["name"], "Ann Smith");
  EXPECT_EQ(nodes[0]["alias"], "Annie");
  EXPECT_EQ(nodes[0]["location"], "Springfield");
  EXPECT_EQ(nodes[0]["doing"], "Reading the main menu");
  EXPECT_EQ(nodes[0]["from"], "192.0.2.7");
  EXPECT_EQ(nodes[2]["alias"], nullptr);
  EXPECT_EQ(nodes[2]["from"], "local");
  for (int i : {0, 2}) {
    EXPECT_TRUE(nodes[i]["login_time"].is_string()) << nodes[i];
    EXPECT_GE(nodes[i]["idle_seconds"].get<int>(), 0) << nodes[i];
  }
  EXPECT_EQ(nodes[1]["occupied"], false);
  EXPECT_EQ(nodes[1]["from"], nullptr);

  const ProgramResult text = nodehost({"who", sys()});
  EXPECT_NE(who_line(text.out, 1).find("192.0.2.7"), std::string::npos) << text.out;
  EXPECT_NE(who_line(text.out, 3).find("local"), std::string::npos) << text.out;
  EXPECT_NE(who_line(text.out, 2).find("Waiting for a call"), std::string::npos) << text.out;
}

TEST_F(SysopTools, SendReachesCallersIdleAtTheMenuAtOnce) {
  const auto ann = logged_in("Ann Smith", 1);
  const auto bob = logged_in("Bob Jones", 2);

  // No key is pressed: the notice comes to the menu by itself.
  const ProgramResult one = nodehost({"send", sys(), "--node", "1", "Back", "in", "|12five|07", "minutes"});
  EXPECT_EQ(one.status, 0) << one.err;
  ASSERT_TRUE(ann->wait_for("Sys Op")) << ann->output();
  ASSERT_TRUE(ann->wait_for("(sysop)"));
  ASSERT_TRUE(ann->wait_for("Back in \x1b[0;1;31mfive\x1b[0;37m minutes")) << "pipe codes colour it";
  ASSERT_TRUE(ann->wait_for("PRESS ENTER"));
  ann->type("\r");
  ASSERT_TRUE(ann->wait_for(kMenuPrompt)) << "the menu is drawn again";

  const ProgramResult all = nodehost({"send", sys(), "--all", "Closing at ten"});
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_NE(all.out.find("nodes 1, 2"), std::string::npos) << all.out;
  for (Session* caller : {ann.get(), bob.get()}) {
    ASSERT_TRUE(caller->wait_for("Closing at ten")) << caller->output();
    caller->type("\r");
    ASSERT_TRUE(caller->wait_for(kMenuPrompt));
  }
  EXPECT_EQ(bob->output().find("five"), std::string::npos) << "a notice for one node went to another";

  const struct {
    std::vector<std::string> args;
    int status;
    const char* says;
  } refused[] = {
      {{"--node", "3", "hi"}, 1, "nobody is on node 3"},        {{"--node", "5", "hi"}, 1, "there is no node 5"},
      {{"--node", "1", "two\nlines"}, 2, "control characters"}, {{"--node", "1", "\x1b[2J"}, 2, "control characters"},
      {{"--node", "1", std::string(110, 'x')}, 2, "too long"},  {{"hi"}, 2, "--node N, or --all"},
  };
  for (const auto& c : refused) {
    std::vector<std::string> args = {"send", sys()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProgramResult r = nodehost(args);
    EXPECT_EQ(r.status, c.status) << c.says;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  EXPECT_FALSE(dir.exists("bbs/NOTIFY.3"));
  EXPECT_FALSE(dir.exists("bbs/NOTIFY.1")) << "a refused notice was left for node 1";
}

TEST_F(SysopTools, DoingIsShownByEveryViewerUntilCleared) {
  const auto ann = logged_in("Ann Smith", 1);
  const auto bob = logged_in("Bob Jones", 2);

  const ProgramResult set = nodehost({"doing", sys(), "--node", "2", "Restoring", "the", "message", "base", "now"});
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(dir.read("bbs/SYSODOES.2"), "Restoring the message base") << "cut to what the viewers read";
  std::string list = who_online_list(*ann);
  EXPECT_NE(list.find("Sys Op"), std::string::npos) << list;
  EXPECT_NE(list.find("Restoring the message base"), std::string::npos) << list;
  EXPECT_EQ(list.find("Bob Jones"), std::string::npos) << list;

  EXPECT_EQ(nodehost({"doing", sys(), "--node", "2", "--clear"}).status, 0);
  EXPECT_FALSE(dir.exists("bbs/SYSODOES.2"));
  list = who_online_list(*ann);
  EXPECT_NE(list.find("Bob Jones"), std::string::npos) << list;
  EXPECT_EQ(list.find("Restoring"), std::string::npos) << list;

  // In a directory its group shares, the text is the group's to read, as every node file is.
  ASSERT_EQ(::chmod(sys().c_str(), 02770), 0);
  ASSERT_EQ(nodehost({"doing", sys(), "--node", "1", "Shared"}).status, 0);
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("bbs/SYSODOES.1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);

  EXPECT_EQ(nodehost({"doing", sys(), "--node", "9", "x"}).status, 1);
  EXPECT_EQ(nodehost({"doing", sys(), "--node", "1", "a\tb"}).status, 2);
  EXPECT_EQ(nodehost({"doing", sys(), "--node", "1"}).status, 2);
}

TEST_F(SysopTools, KickEndsTheCallAtTheMenuOrInsideAModule) {
  const auto ann = logged_in("Ann Smith", 1);
  const auto bob = logged_in("Bob Jones", 2);

  // A request left for some other session ends nobody's call.
  dir.write("bbs/KICK.1", "session 0123456789abcdef\nmessage not for Ann\n");
  ASSERT_EQ(nodehost({"send", sys(), "--node", "1", "still here?"}).status, 0);
  ASSERT_TRUE(ann->wait_for("still here?")) << ann->output();
  ann->type("\r");
  ASSERT_TRUE(ann->wait_for(kMenuPrompt));

  ASSERT_EQ(node_name(1), "Ann Smith");
  ASSERT_EQ(node_name(2), "Bob Jones");
  const ProgramResult at_menu = nodehost({"kick", sys(), "--node", "1"});
  EXPECT_EQ(at_menu.status, 0) << at_menu.err;
  EXPECT_TRUE(ann->wait_for("The sysop has ended your call.")) << ann->output();
  EXPECT_EQ(ann->output().find("not for Ann"), std::string::npos);
  EXPECT_EQ(ann->exit_status(), 0) << "an ordinary end, as a hang-up is";
  EXPECT_EQ(node_name(1), "");
  ASSERT_TRUE(bob->wait_for("Annie has logged off node 1")) << bob->output();
  bob->type("\r");
  ASSERT_TRUE(bob->wait_for(kMenuPrompt));

  bob->type("w");
  ASSERT_TRUE(bob->wait_for("message a node"));
  const ProgramResult in_module = nodehost({"kick", sys(), "--node", "2", "--message", "Closing for the night."});
  EXPECT_EQ(in_module.status, 0) << in_module.err;
  EXPECT_TRUE(bob->wait_for("Closing for the night.")) << bob->output();
  EXPECT_EQ(bob->exit_status(), 0);
  EXPECT_EQ(node_name(2), "");
  for (const char* left : {"bbs/KICK.2", "bbs/SESSION.2", "bbs/BELL.2", "bbs/KICK.1", "bbs/SESSION.1", "bbs/BELL.1"}) {
    EXPECT_FALSE(dir.exists(left)) << left;
  }

  const std::string log = dir.read("bbs/nodehost.log");
  EXPECT_NE(log.find("kick on node 1: \"Ann Smith\""), std::string::npos) << log;
  EXPECT_NE(log.find("kick on node 2: \"Bob Jones\""), std::string::npos) << log;

  const ProgramResult free_node = nodehost({"kick", sys(), "--node", "2"});
  EXPECT_EQ(free_node.status, 1);
  EXPECT_NE(free_node.err.find("nobody is on node 2"), std::string::npos) << free_node.err;
}

// A session that cannot have its node's doorbell (here a directory in its
// place) still gets notices and kicks, by its once-a-second look, and the
// log says once why it has to look.
TEST_F(SysopTools, ASessionWithoutItsDoorbellLooksOnceASecondAndTheLogSaysWhy) {
  ASSERT_TRUE(std::filesystem::create_directory(dir.file("bbs/BELL.1")));
  const auto ann = logged_in("Ann Smith", 1);
  ASSERT_EQ(nodehost({"send", sys(), "--node", "1", "still here?"}).status, 0);
  ASSERT_TRUE(ann->wait_for("still here?")) << ann->output();
  ann->type("\r");
  ASSERT_TRUE(ann->wait_for(kMenuPrompt));
  const ProgramResult kicked = nodehost({"kick", sys(), "--node", "1"});
  EXPECT_EQ(kicked.status, 0) << kicked.err;
  EXPECT_TRUE(ann->wait_for("The sysop has ended your call.")) << ann->output();
  EXPECT_EQ(ann->exit_status(), 0);

  const std::string log = dir.read("bbs/nodehost.log");
  const std::string line = "polling on node 1: notices and kicks are looked for once a second (cannot make " +
                           dir.file("bbs/BELL.1") + ": Is a directory)\n";
  const std::size_t at = log.find(line);
  EXPECT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find("polling on node", at + 1), std::string::npos) << "once, not every second\n" << log;
}

// Files planted where the sessions and the tools read: a FIFO freezes
// nobody, and facts that are not the session's neither show a forged
// address nor make the caller unkickable.
TEST_F(SysopTools, PlantedFilesFreezeNothingAndForgeNothing) {
  const auto ann = logged_in("Ann Smith", 1, {"SOCAT_PEERADDR=203.0.113.5"});
  const auto bob = logged_in("Bob Jones", 2);
  const auto bounded = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/timeout", "20", NODEHOST_BIN});
    return run_program(args);
  };

  // A FIFO as Bob's kick request: his session still answers keys.
  ASSERT_EQ(::mkfifo(dir.file("bbs/KICK.2").c_str(), 0600), 0);
  ASSERT_EQ(nodehost({"send", sys(), "--node", "2", "are you there?"}).status, 0);
  ASSERT_TRUE(bob->wait_for("are you there?")) << bob->output();
  bob->type("\r");
  ASSERT_TRUE(bob->wait_for(kMenuPrompt)) << bob->output();
  bob->type("w");
  ASSERT_TRUE(bob->wait_for("message a node")) << bob->output();
  bob->type("q");
  ASSERT_TRUE(bob->wait_for(kMenuPrompt)) << bob->output();
  std::filesystem::remove(dir.file("bbs/KICK.2"));

  const std::string facts = dir.read("bbs/SESSION.1");
  const struct {
    const char* what;
    std::function<void()> plant;
    const char* why;
  } plantings[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(dir.file("bbs/SESSION.1").c_str(), 0600), 0); }, "not a plain file"},
      {"a directory", [&] { ASSERT_EQ(::mkdir(dir.file("bbs/SESSION.1").c_str(), 0700), 0); }, "Is a directory"},
      {"forged facts",
       [&] { dir.write("bbs/SESSION.1", "id 0123456789abcdef\nlogin 1000\nfrom 192.0.2.66\nowner 1 1000\n"); },
       "not the facts of the session on node 1"},
  };
  for (const auto& planted : plantings) {
    SCOPED_TRACE(planted.what);
    std::filesystem::remove(dir.file("bbs/SESSION.1"));
    planted.plant();
    const ProgramResult who = bounded({"who", sys(), "--json"});
    ASSERT_EQ(who.status, 0) << who.err;
    EXPECT_NE(who.err.find(dir.file("bbs/SESSION.1")), std::string::npos) << who.err;
    EXPECT_NE(who.err.find(planted.why), std::string::npos) << who.err;
    const auto node = nlohmann::json::parse(who.out)[0];
    EXPECT_EQ(node["from"], "unknown") << node;
    EXPECT_TRUE(node["login_time"].is_string()) << node;
    EXPECT_TRUE(node["idle_seconds"].is_number()) << node;
    EXPECT_TRUE(node["session"].is_null()) << node;
    EXPECT_EQ(bounded({"who", sys()}).status, 0);
  }
  // Facts missing altogether: the record alone, without a word.
  std::filesystem::remove(dir.file("bbs/SESSION.1"));
  const ProgramResult missing = bounded({"who", sys(), "--json"});
  EXPECT_EQ(missing.err, "");
  EXPECT_EQ(nlohmann::json::parse(missing.out)[0]["from"], "unknown");

  // The forged facts back in place: Ann can still be ended.
  dir.write("bbs/SESSION.1", "id 0123456789abcdef\nlogin 1000\nfrom 192.0.2.66\nowner 1 1000\n");
  const ProgramResult kicked = bounded({"kick", sys(), "--node", "1"});
  EXPECT_EQ(kicked.status, 0) << kicked.err;
  EXPECT_TRUE(ann->wait_for("The sysop has ended your call.")) << ann->output();
  EXPECT_EQ(ann->exit_status(), 0);
  EXPECT_FALSE(facts.empty());
}

// kick ends only the caller it names: after the one meant has gone and
// someone else has the node, it refuses and says why.
TEST_F(SysopTools, KickNamingACallerEndsOnlyThatCaller) {
  auto on_node = logged_in("Ann Smith", 1);
  const std::string ann_session = who_json()[0]["session"];
  ASSERT_EQ(ann_session.size(), 16u) << ann_session;
  on_node->type("g");
  EXPECT_EQ(on_node->exit_status(), 0);
  on_node = logged_in("Bob Jones", 1);
  ASSERT_NE(who_json()[0]["session"], ann_session);

  const struct {
    std::vector<std::string> naming;
    const char* why;
  } refusals[] = {
      {{"--user", "Ann Smith"}, "node 1's caller is Bob Jones, not Ann Smith"},
      {{"--session", ann_session}, "node 1's session is "},
  };
  for (const auto& refusal : refusals) {
    std::vector<std::string> args = {"kick", sys(), "--node", "1"};
    args.insert(args.end(), refusal.naming.begin(), refusal.naming.end());
    const ProgramResult r = nodehost(args);
    EXPECT_EQ(r.status, 1) << refusal.naming[0];
    EXPECT_NE(r.err.find(refusal.why), std::string::npos) << r.err;
  }
  ASSERT_EQ(nodehost({"send", sys(), "--node", "1", "still on"}).status, 0);
  EXPECT_TRUE(on_node->wait_for("still on")) << on_node->output();
  EXPECT_EQ(node_name(1), "Bob Jones");

  const std::string bob_session = who_json()[0]["session"];
  const ProgramResult by_name =
      nodehost({"kick", sys(), "--node", "1", "--user", "bob jones", "--session", bob_session});
  EXPECT_EQ(by_name.status, 0) << by_name.err;
  EXPECT_TRUE(on_node->wait_for("The sysop has ended your call.")) << on_node->output();
  EXPECT_EQ(node_name(1), "");
}

// An empty target names nobody: every command refuses it before it does
// anything, and the caller on the node stays on.
TEST_F(SysopTools, AnEmptyTargetIsAUsageErrorThatTouchesNobody) {
  auto on_node = logged_in("Bob Jones", 1);
  const struct {
    std::vector<std::string> args;
    const char* what;
  } empties[] = {
      {{"kick", sys(), "--node", "1", "--session", ""}, "the session"},
      {{"kick", sys(), "--node", "1", "--user", ""}, "the user name"},
      {{"kick", sys(), "--node", ""}, "the node"},
      {{"kick", sys(), "--node", "1", "--user", "", "--lock"}, "the user name"},
      {{"send", sys(), "--user", "", "hello"}, "the user name"},
      {{"send", sys(), "--node", "", "hello"}, "the node"},
      {{"doing", sys(), "--node", "", "away"}, "the node"},
      {{"login", sys(), "--user", ""}, "the user name"},
      {{"login", sys(), "--node", "", "--user", "Ann Smith"}, "the node"},
      {{"run", sys(), "--node", "", "--user", "Ann Smith", "who_online"}, "the node"},
      {{"run", sys(), "--node", "2", "--user", "", "who_online"}, "the user name"},
      {{"user", "set", sys(), "", "--location", "Leeds"}, "the user name"},
      {{"user", "del", sys(), ""}, "the user name"},
      {{"user", "lock", sys(), ""}, "the user name"},
      {{"user", "unlock", sys(), ""}, "the user name"},
      {{"user", "passwd", sys(), "", "--password-stdin"}, "the user name"},
  };
  const std::string users = dir.read("bbs/USERS.DAT");
  for (const auto& empty : empties) {
    const ProgramResult r = nodehost(empty.args);
    EXPECT_EQ(r.status, 2) << empty.args[0] << " " << empty.what;
    EXPECT_EQ(r.err, "nodehost: " + std::string(empty.what) + " is empty\n") << empty.args[0];
    EXPECT_EQ(r.out, "") << empty.args[0];
  }
  EXPECT_TRUE(dir.read("bbs/USERS.DAT") == users) << "no account was changed";
  ASSERT_EQ(nodehost({"send", sys(), "--node", "1", "still on"}).status, 0);
  EXPECT_TRUE(on_node->wait_for("still on")) << on_node->output();
  EXPECT_EQ(node_name(1), "Bob Jones");
}

// Only root can show both ways: it runs a tool as the directory's owner, and
// as a user who is not.
TEST_F(SysopTools, ToolsActAsTheSystemsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  constexpr uid_t kOther = 65534;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const ProgramsForAnyone programs(NODEHOST_BIN);

  // Root's files are the owner's, so the sessions can use them.
  ASSERT_EQ(::chown(sys().c_str(), kOther, kOther), 0);
  ASSERT_EQ(nodehost({"doing", sys(), "--node", "1", "Upgrading"}).status, 0);
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("bbs/SYSODOES.1").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOther);

  // Anyone else is told who may.
  ASSERT_EQ(::chown(sys().c_str(), 0, 0), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(kOther) != 0 || ::setuid(kOther) != 0) ::_exit(99);
    const ProgramResult r = run_program({programs.program(), "doing", sys(), "--node", "1", "--clear"});
    ::_exit(r.status == 2 && r.err.find("is for the owner of") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "refused with a clear message";
  EXPECT_TRUE(dir.exists("bbs/SYSODOES.1"));
}

// The sysop's tools only read the table: a session that died counts as
// gone at once, but its record, and the others' notice of its logoff, are
// left to the sessions' sweep.
TEST_F(SysopTools, ALookAtTheTableCountsADeadSessionAsGoneAndLeavesTheSweepToSessions) {
  const struct {
    const char* what;
    std::vector<std::string> args;
    int status;
  } looks[] = {
      {"who", {"who", sys()}, 0},
      {"send", {"send", sys(), "--node", "1", "Back soon"}, 1},
      {"kick", {"kick", sys(), "--node", "1"}, 1},
      {"doing", {"doing", sys(), "--node", "1", "Mending"}, 0},
  };
  for (const auto& look : looks) {
    OnlineRecord dead = online("Ann Smith", "Springfield");
    dead.host_reserved[0] = 7;  // a nodehost session's record, its lock gone with it
    // Bob's written by another program: on until it says otherwise.
    const OnlineRecord foreign = online("Bob Jones", "Shelbyville");
    std::string table(4 * sizeof(OnlineRecord), '\0');
    std::memcpy(table.data(), &dead, sizeof dead);
    std::memcpy(table.data() + sizeof dead, &foreign, sizeof foreign);
    dir.write("bbs/ONLINE.PRO", table);

    const ProgramResult r = nodehost(look.args);
    EXPECT_EQ(r.status, look.status) << look.what << ": " << r.err;
    EXPECT_EQ(dir.read("bbs/ONLINE.PRO"), table) << look.what << " changed the table";
    EXPECT_FALSE(dir.exists("bbs/NOTIFY.2")) << look.what << " announced the logoff";
    EXPECT_FALSE(dir.exists("bbs/NOTIFY.1")) << look.what;
    EXPECT_EQ(r.out.find("Ann Smith"), std::string::npos) << look.what << ": " << r.out;
    if (look.status == 1) {
      EXPECT_NE(r.err.find("nobody is on node 1"), std::string::npos) << look.what << ": " << r.err;
    }
    dir.remove("bbs/SYSODOES.1");
  }
  EXPECT_EQ(dir.read("bbs/nodehost.log", nullptr).find("swept"), std::string::npos) << "nothing logged";
}

// Sessions killed at the menu, or at most 150 ms after the caller said
// goodbye (while they tell the others, or free their node), are announced
// once each: by themselves, or by the sweep of a live session or of the
// next login, which goes on from wherever the dead one stopped.
TEST_F(SysopTools, EveryCallWhoseSessionIsKilledIsAnnouncedOnce) {
  // A listener another program keeps on node 4: its notices stay in its file.
  OnlineRecord listener = online("Listener", "Elsewhere");
  {
    const int fd = ::open(dir.file("bbs/ONLINE.PRO").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, &listener, sizeof listener, 3 * sizeof listener), static_cast<ssize_t>(sizeof listener));
    ::close(fd);
  }
  const auto ann = logged_in("Ann Smith", 1);  // live: sweeps for the others
  std::mt19937 random(20261220);
  constexpr int kCalls = 16;
  const auto bob_is_on_both = [this] { return !node_name(2).empty() && !node_name(3).empty(); };
  for (int call = 0; call < kCalls; ++call) {
    // A node for Bob: the sweeps free the nodes of Bobs killed before.
    const auto guard = Clock::now() + std::chrono::milliseconds(kGuardMs);
    while (bob_is_on_both() && Clock::now() < guard) std::this_thread::sleep_for(10ms);
    Session bob({NODEHOST_BIN, "login", sys(), "--user", "Bob Jones"});
    ASSERT_TRUE(bob.wait_for(kMenuPrompt)) << bob.output();
    if (call % 2 == 1) {
      bob.type("g");
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 150)(random)));
    }
    ::kill(bob.pid(), SIGKILL);
  }
  const auto guard = Clock::now() + std::chrono::milliseconds(kGuardMs);
  while ((!node_name(2).empty() || !node_name(3).empty()) && Clock::now() < guard) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(node_name(2), "");
  EXPECT_EQ(node_name(3), "");
  const std::string notices = dir.read("bbs/NOTIFY.4");
  std::size_t announced = 0;
  for (std::size_t at = notices.find("Bob Jones has logged off node "); at != std::string::npos;
       at = notices.find("Bob Jones has logged off node ", at + 1)) {
    ++announced;
  }
  EXPECT_EQ(announced, static_cast<std::size_t>(kCalls)) << notices;
  EXPECT_EQ(std::count(notices.begin(), notices.end(), '\n'), kCalls) << notices;
}

// Owner, group and permission bits of every plain file in a directory.
struct FileOwnership {
  uid_t uid;
  gid_t gid;
  mode_t mode;
};
std::map<std::string, FileOwnership> files_in(const std::string& directory) {
  std::map<std::string, FileOwnership> files;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    files[entry.path().filename().string()] = {st.st_uid, st.st_gid, st.st_mode & 07777};
  }
  return files;
}

// Every file but the configuration (0644, for anyone to read) is uid's,
// of group gid and with mode; the named ones are there.
void expect_files(const std::string& directory, uid_t uid, gid_t gid, mode_t mode,
                  const std::vector<std::string>& present, const std::string& when) {
  const auto files = files_in(directory);
  for (const std::string& name : present) EXPECT_EQ(files.count(name), 1u) << when << ": " << name << " missing";
  for (const auto& [name, file] : files) {
    EXPECT_EQ(file.uid, uid) << when << ": " << name;
    EXPECT_EQ(file.gid, gid) << when << ": " << name;
    if (name != "nodehost.toml") {
      EXPECT_EQ(file.mode, mode) << when << ": " << name << std::oct << " " << file.mode;
    }
  }
}

constexpr uid_t kNobody = 65534;

// argv run as uid with group gid and no other groups.
std::vector<std::string> as_user(uid_t uid, gid_t gid, std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
                             "--clear-groups"});
  return argv;
}

// Root's every command on a board that is another user's leaves every file
// theirs with the board's mode, so the owner's own sessions (a socket
// unit's user, say) still log in afterwards, and are logged.
TEST_F(SysopTools, RootOnAnotherUsersBoardLeavesEveryFileTheirs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // Root too: it runs the modules as the owner.
  const ProgramsForAnyone programs(NODEHOST_BIN, {"who_online", "notify_check", "logoff_notice"});
  const std::string& bin = programs.program();
  const auto nodehost = [&bin](std::vector<std::string> args) {
    args.insert(args.begin(), bin);
    return run_program(args);
  };
  const std::string board = dir.file("theirs");
  ASSERT_EQ(::mkdir(board.c_str(), 0750), 0);
  ASSERT_EQ(::chown(board.c_str(), kNobody, kNobody), 0);

  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"init", board, "--nodes", "2", "--sysop", "Sys Op"},
                                             {"user", "add", board, "--name", "Ann Smith"},
                                             {"user", "list", board}}) {
    const ProgramResult r = nodehost(args);
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
  }
  const ProgramResult passwd =
      run_program({bin, "user", "passwd", board, "Ann Smith", "--password-stdin"}, "secret99\n");
  EXPECT_EQ(passwd.status, 0) << passwd.err;
  expect_files(board, kNobody, kNobody, 0600, {"ONLINE.PRO", "ONLINE.LCK", "USERS.DAT", "nodehost.log"}, "after init");

  // A caller's login (the password checks' lock), then the sysop's own.
  const ProgramResult caller = run_program({bin, "login", board}, "Ann Smith\rsecret99\r");
  EXPECT_EQ(caller.status, 0) << caller.out << caller.err;
  Session sysop({bin, "login", board, "--user", "Sys Op", "--node", "1"});
  ASSERT_TRUE(sysop.wait_for(kMenuPrompt)) << sysop.output();
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"who", board}, {"send", board, "--node", "1", "Hello"}, {"doing", board, "--node", "1", "Upgrading"}}) {
    const ProgramResult r = nodehost(args);
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
  }
  Session module({bin, "run", board, "--node", "2", "--user", "Ann Smith", "--", "notify_check", "Reading"});
  EXPECT_EQ(module.exit_status(), 0) << module.output();
  expect_files(board, kNobody, kNobody, 0600, {"PWCHECK.LCK", "SESSION.1", "SYSODOES.1"}, "with root on node 1");
  const ProgramResult kick = nodehost({"kick", board, "--node", "1"});
  EXPECT_EQ(kick.status, 0) << kick.err;
  EXPECT_EQ(sysop.exit_status(), 0) << sysop.output();
  expect_files(board, kNobody, kNobody, 0600, {}, "after the kick");

  Session owner(as_user(kNobody, kNobody, {bin, "login", board, "--user", "Ann Smith"}));
  ASSERT_TRUE(owner.wait_for(kMenuPrompt)) << owner.output();
  owner.type("g");
  EXPECT_EQ(owner.exit_status(), 0) << owner.output();
  EXPECT_EQ(owner.output().find("cannot"), std::string::npos) << owner.output();
  const std::string log = dir.read("theirs/nodehost.log");
  EXPECT_EQ(log.find("module failed"), std::string::npos) << log;
  for (const char* line : {"login on node 1: \"Ann Smith\" from local", "login on node 1: \"Sys Op\" from local",
                           "kick on node 1: \"Sys Op\"", "logoff on node 1: \"Ann Smith\""}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << " in:\n" << log;
  }
}

// A board shared by a Unix group, made so or shared later by the README's
// recipe: what root makes is the owner's and the group's, 0660, and a
// second member's login is served and logged.
TEST_F(SysopTools, ABoardSharedByAGroupStaysSharedWhoeverRunsACommand) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  constexpr gid_t kGroup = 100;
  constexpr uid_t kMember = 65533;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const ProgramsForAnyone programs(NODEHOST_BIN, {"who_online", "notify_check", "logoff_notice"});
  for (const bool recipe : {false, true}) {
    const std::string name = recipe ? "shared-later" : "shared";
    const std::string board = dir.file(name);
    ASSERT_EQ(::mkdir(board.c_str(), 0700), 0);
    ASSERT_EQ(::chown(board.c_str(), kNobody, recipe ? kNobody : kGroup), 0);
    ASSERT_EQ(::chmod(board.c_str(), recipe ? 0750 : 02770), 0);
    EXPECT_EQ(nodehost({"init", board, "--nodes", "2", "--sysop", "Sys Op"}).status, 0);
    EXPECT_EQ(nodehost({"user", "add", board, "--name", "Ann Smith"}).status, 0);
    if (recipe) {
      // Used once before it is shared: the password checks' lock is there too.
      const ProgramResult failed = run_program({programs.program(), "login", board}, "Nobody\rwrong\r");
      EXPECT_NE(failed.status, 2) << failed.err;
      const ProgramResult shared =
          run_program({"/bin/sh", "-ec",
                       "chgrp -R " + std::to_string(kGroup) + " " + board + " && chmod 2770 " + board + "\n" + "find " +
                           board + " -maxdepth 1 -type f ! -name nodehost.toml -exec chmod 660 {} +"});
      ASSERT_EQ(shared.status, 0) << shared.err;
    }
    expect_files(board, kNobody, kGroup, 0660, {"ONLINE.PRO", "ONLINE.LCK", "USERS.DAT", "nodehost.log"}, name);

    Session member(as_user(kMember, kGroup, {programs.program(), "login", board, "--user", "Ann Smith"}));
    ASSERT_TRUE(member.wait_for(kMenuPrompt)) << name << ": " << member.output();
    const auto files = files_in(board);
    ASSERT_EQ(files.count("SESSION.1"), 1u) << name;
    EXPECT_EQ(files.at("SESSION.1").uid, kMember) << name;
    EXPECT_EQ(files.at("SESSION.1").gid, kGroup) << name;
    EXPECT_EQ(files.at("SESSION.1").mode, 0660u) << name;
    const ProgramResult who = nodehost({"who", board});
    EXPECT_NE(who.out.find("Ann Smith"), std::string::npos) << name << ": " << who.out;
    EXPECT_EQ(who.err, "") << name;
    member.type("g");
    EXPECT_EQ(member.exit_status(), 0) << name << ": " << member.output();
    const std::string log = dir.read(name + "/nodehost.log");
    EXPECT_NE(log.find("login on node 1: \"Ann Smith\" from local"), std::string::npos) << name << ": " << log;
    EXPECT_EQ(log.find("module failed"), std::string::npos) << name << ": " << log;
  }
}

// A log nodehost cannot write is said on the sysop's look, and the listing
// is still whole.
TEST_F(SysopTools, WhoSaysWhenTheLogCannotBeWritten) {
  std::string config = dir.read("bbs/nodehost.toml");
  const std::string line = "file = \"nodehost.log\"";
  ASSERT_NE(config.find(line), std::string::npos) << config;
  config.replace(config.find(line), line.size(), "file = \"" + dir.file("gone/nodehost.log") + "\"");
  dir.write("bbs/nodehost.toml", config);
  const ProgramResult r = nodehost({"who", sys()});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Waiting for a call"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("cannot write the log " + dir.file("gone/nodehost.log") + ": No such file or directory"),
            std::string::npos)
      << r.err;
}

// Whose a board root makes is: an existing directory's owner's, the user
// --owner names for a new one, else root's; --owner never takes over a
// directory that is someone else's.
// nodehost check warns of a board root owns (its sessions run as root),
// and of no other.
TEST_F(SysopTools, CheckWarnsOfABoardRootOwns) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  for (const uid_t owner : {uid_t{0}, kNobody}) {
    SCOPED_TRACE(owner);
    ASSERT_EQ(::chown(sys().c_str(), owner, owner), 0);
    for (const auto& entry : std::filesystem::directory_iterator(sys())) {
      ASSERT_EQ(::lchown(entry.path().c_str(), owner, owner), 0) << entry.path();
    }
    const ProgramResult r = nodehost({"check", sys(), "--rounds", "5"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("  WARNING owner: ") != std::string::npos && r.out.find(" is root's, ") != std::string::npos,
              owner == 0)
        << r.out;
  }
}

TEST_F(SysopTools, InitByRootMakesTheBoardItsOwners) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const struct {
    const char* what;
    bool exists;  // made beforehand, and nobody's
    const char* owner;
    int status;
    uid_t uid;
  } cases[] = {
      {"existing", true, "", 0, kNobody},
      {"new, named", false, "nobody", 0, kNobody},
      {"new, unnamed", false, "", 0, 0},
      {"existing, another named", true, "root", 2, kNobody},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string board = dir.file("board" + std::to_string(++n));
    if (c.exists) {
      ASSERT_EQ(::mkdir(board.c_str(), 0750), 0);
      ASSERT_EQ(::chown(board.c_str(), kNobody, kNobody), 0);
    }
    std::vector<std::string> args = {"init", board, "--nodes", "2", "--sysop", "Sys Op"};
    if (*c.owner != '\0') args.insert(args.end(), {"--owner", c.owner});
    const ProgramResult r = nodehost(args);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
    struct stat st {};
    ASSERT_EQ(::stat(board.c_str(), &st), 0) << c.what;
    EXPECT_EQ(st.st_uid, c.uid) << c.what;
    if (c.status == 0) {
      expect_files(board, c.uid, st.st_gid, 0600, {"ONLINE.LCK", "nodehost.log", "USERS.DAT"}, c.what);
    } else {
      EXPECT_TRUE(files_in(board).empty()) << c.what;
    }
  }
}

}  // namespace
