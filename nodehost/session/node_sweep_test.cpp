#include "nodehost/session/node_sweep.h"
#include "nodehost/session/sweep_timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "nodehost/user_store.h"
#include "tests/support/recording_host.h"
#include "tests/support/system_dir.h"

namespace {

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
    EXPECT_EQ(claim_node(system.path, 4, 1, "Cid", "", first), 1);
    EXPECT_EQ(claim_node(system.path, 4, 4, "Dee", "", fourth), 4);
  }

  // Node 2's record as a session that died left it.
  void dead_on_node_2(const std::string& name) {
    NodeClaim claim;
    ASSERT_EQ(claim_node(system.path, 4, 2, name, "", claim), 2);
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
    EXPECT_EQ(sweep_dead_sessions(system), 1) << c.name;
    EXPECT_EQ(dir.read_online(2).name[0], '\0') << c.name;
    EXPECT_FALSE(dir.exists("NOTIFY.2")) << c.name;
    EXPECT_EQ(dir.read("NOTIFY.1"), c.notice) << c.name;
    EXPECT_EQ(dir.read("NOTIFY.4"), c.notice) << c.name;
    EXPECT_FALSE(dir.exists("NOTIFY.3")) << c.name;
    dir.remove("NOTIFY.1");
    dir.remove("NOTIFY.4");
  }
  EXPECT_EQ(sweep_dead_sessions(system), 0) << "nothing left to sweep";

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

}  // namespace
