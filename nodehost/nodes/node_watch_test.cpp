#include "nodehost/nodes/node_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "common/node_files.h"
#include "common/notice_delivery.h"
#include "nodehost/nodes/node_claim.h"
#include "nodehost/nodes/node_sweep.h"
#include "nodehost/nodes/session_facts.h"
#include "nodehost/system/user_store.h"
#include "tests/support/system_dir.h"

namespace {

// How many a sweep cleared; nothing when it failed.
std::optional<int> cleared(const SettleResult& swept) {
  if (swept.failed()) return std::nullopt;
  return swept.cleared;
}

// Nodes 2 and 3 of five have callers, each with its session's watch.
class NodeWatchTest : public ::testing::Test {
 protected:
  NodeWatchTest() {
    system.path = dir.path();
    system.settings.node_count = 5;
    system.settings.sysop_name = "Sys Op";
    system.settings.log.file = dir.file("nodehost.log");
    dir.write("USERS.DAT", "");
    add_user(user_base_path(system.path), NewUser{"Ann Smith", "Annie", "Leeds", "", true});
    EXPECT_EQ(claim_node(system.path, 5, 2, "Bob", "", second).node, 2);
    EXPECT_EQ(claim_node(system.path, 5, 3, "Cid", "", third).node, 3);
    watch_2.emplace(dir.path(), 2);  // after the claims, as a session's
    watch_3.emplace(dir.path(), 3);
  }

  // Which of the two sessions' watches were woken; what woke them is read
  // away. The kernel queues an event before the writer's call returns, so
  // nothing needs waiting for.
  std::set<int> woken() {
    std::set<int> nodes;
    for (auto [node, watch] : {std::pair{2, &*watch_2}, std::pair{3, &*watch_3}}) {
      pollfd ready{watch->fd(), POLLIN, 0};
      if (::poll(&ready, 1, 0) == 1) nodes.insert(node);
      watch->drain();
    }
    return nodes;
  }

  SystemDir dir;
  System system;
  NodeClaim second;
  NodeClaim third;
  std::optional<NodeWatch> watch_2;
  std::optional<NodeWatch> watch_3;
};

// A session hears of its own node's notices (whoever writes them, whether
// they start the NOTIFY file or add to it) and kick requests, and of nothing
// else: no other node's activity, logins, sweeps or notices.
TEST_F(NodeWatchTest, ASessionIsWokenByItsOwnNodesNoticesAndKicksAlone) {
  ASSERT_GE(watch_2->fd(), 0);
  ASSERT_GE(watch_3->fd(), 0);
  EXPECT_EQ(watch_2->take_fallback(), std::nullopt);
  EXPECT_TRUE(watch_2->hears_every_writer()) << "a test's directory is on a file system of this machine";
  const std::string bob_notify = dir.file("NOTIFY.2");
  const struct {
    const char* what;
    bool notices_there;  // node 2's NOTIFY file holds a notice already
    std::function<void()> change;
    std::set<int> woken;
  } cases[] = {
      {"a caller's message to node 2",
       false,
       [&] { EXPECT_EQ(append_notice_for(dir.path(), 2, dir.read_online(2), "hi"), NoticeAppend::Appended); },
       {2}},
      {"a second notice to node 2",
       true,
       [&] { EXPECT_TRUE(append_notice(SystemDirectory{dir.path()}, 2, "again", 100)); },
       {2}},
      {"another program's append to node 2's notices",
       true,
       [&] {
         const int fd = ::open(bob_notify.c_str(), O_WRONLY | O_APPEND);
         ASSERT_GE(fd, 0);
         EXPECT_EQ(::write(fd, "x\n", 2), 2);
         ::close(fd);
       },
       {2}},
      {"a kick request for node 3",
       false,
       [&] {
         EXPECT_TRUE(write_kick_request(dir.path(), 3, KickRequest{record_owner(dir.read_online(3)), "", "Bye"}));
       },
       {3}},
      {"node 3's caller's activity",
       true,
       [&] { EXPECT_TRUE(replace_activity(SystemDirectory{dir.path()}, kUserDoesPrefix, 3, "Reading mail")); },
       {}},
      {"the sysop's doing for node 2",
       false,
       [&] { EXPECT_TRUE(replace_activity(SystemDirectory{dir.path()}, kSysopDoesPrefix, 2, "Backing up")); },
       {}},
      {"a login and a logoff on node 4",
       false,
       [&] {
         NodeClaim fourth;
         ASSERT_EQ(claim_node(system.path, 5, 4, "Dee", "", fourth).node, 4);
         EXPECT_TRUE(release_node(system.path, fourth));
       },
       {}},
      {"a sweep that finds nobody dead", true, [&] { EXPECT_EQ(cleared(sweep_dead_sessions(system)), 0); }, {}},
      {"a notice to a free node",
       false,
       [&] { EXPECT_TRUE(append_notice(SystemDirectory{dir.path()}, 5, "?", 100)); },
       {}},
      {"a sweep that tells both of a dead session",
       false,
       [&] {
         NodeClaim dead;
         ASSERT_EQ(claim_node(system.path, 5, 1, "Ann Smith", "", dead).node, 1);
         dead.drop();
         EXPECT_EQ(cleared(sweep_dead_sessions(system)), 1);
       },
       {2, 3}},
  };
  for (const auto& c : cases) {
    std::string taken;
    take_notices(SystemDirectory{dir.path()}, 2, taken);
    take_notices(SystemDirectory{dir.path()}, 3, taken);
    if (c.notices_there) {
      ASSERT_TRUE(append_notice(SystemDirectory{dir.path()}, 2, "waiting", 100));
    }
    woken();
    c.change();
    EXPECT_EQ(woken(), c.woken) << c.what;
  }
  EXPECT_EQ(dir.read("NOTIFY.2"), "Annie has logged off node 1\n");
}

// The doorbell is the session's: made in the board's file mode, made again
// when someone removes it, and gone with the node when it changes hands.
TEST_F(NodeWatchTest, TheDoorbellIsMadeAgainWhenRemovedAndGoesWithTheNode) {
  const std::string bell = dir.file("BELL.2");
  struct stat st {};
  ASSERT_EQ(::stat(bell.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, node_file_mode(bell.c_str()));
  EXPECT_EQ(st.st_size, 0);

  dir.remove("BELL.2");
  EXPECT_EQ(woken(), std::set<int>{2});
  EXPECT_TRUE(dir.exists("BELL.2"));
  ring_node_bell(SystemDirectory{dir.path()}, 2);
  EXPECT_EQ(woken(), std::set<int>{2});

  EXPECT_TRUE(release_node(system.path, second));
  EXPECT_FALSE(dir.exists("BELL.2"));
  watch_2.reset();  // the session that released it is leaving
  ring_node_bell(SystemDirectory{dir.path()}, 2);
  EXPECT_FALSE(dir.exists("BELL.2")) << "a bell nobody watches is not made";
  third.drop();  // the session died: its sweep takes the bell too
  EXPECT_EQ(cleared(sweep_dead_sessions(system)), 1);
  EXPECT_FALSE(dir.exists("BELL.3"));
  pollfd ready{watch_3->fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&ready, 1, 0), 1) << "its own doorbell gone";
}

// A session that cannot have its doorbell says why, once, and still looks
// at its files (the caller's once-a-second look).
TEST_F(NodeWatchTest, ASessionWithoutItsDoorbellSaysWhyOnce) {
  ASSERT_TRUE(std::filesystem::create_directory(dir.file("BELL.4")));
  NodeWatch blocked(dir.path(), 4);
  EXPECT_EQ(blocked.take_fallback(), "cannot make " + dir.file("BELL.4") + ": Is a directory");
  EXPECT_EQ(blocked.take_fallback(), std::nullopt);
  blocked.drain();
  EXPECT_EQ(blocked.take_fallback(), std::nullopt) << "tried again, not told again";
  EXPECT_FALSE(blocked.hears_every_writer()) << "so its session keeps looking once a second";
  ASSERT_TRUE(append_notice(SystemDirectory{dir.path()}, 4, "still seen", 100));
  EXPECT_TRUE(blocked.notices_waiting());

  // No descriptor left for inotify: the process's own limit, told apart
  // from inotify's per-user limit of instances.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    const rlimit few{16, 16};
    if (::setrlimit(RLIMIT_NOFILE, &few) != 0) ::_exit(1);
    while (::open("/dev/null", O_RDONLY) >= 0) {
    }
    NodeWatch starved(dir.path(), 5);
    const std::string why = starved.fd() < 0 ? starved.take_fallback().value_or("") : "";
    ::_exit(::write(report[1], why.data(), why.size()) == static_cast<ssize_t>(why.size()) ? 0 : 1);
  }
  ::close(report[1]);
  std::string why;
  char buffer[256];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) why.append(buffer, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(why, "the process's limit of open files (ulimit -n) is reached");
  EXPECT_EQ(inotify_failure_text(EMFILE),
            "the per-user limit of inotify instances (fs.inotify.max_user_instances) is reached");
}

}  // namespace
