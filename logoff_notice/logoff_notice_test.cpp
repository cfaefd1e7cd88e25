#include "logoff_notice/logoff_notice.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/recording_host.h"
#include "tests/support/system_dir.h"

namespace {

// Six nodes, callers on 1 (the sysop), 3 and 5; the caller logging off is on node 3.
class LogoffNotice : public ::testing::Test {
 protected:
  LogoffNotice() {
    host.set_system_path(dir.path());
    host.set_node(3, 6);
    host.set_caller("Name");
    host.set_sysop("Sys Op");
    dir.write_online({online("Sys Op"), online(""), online("Name"), online(""), online("Fifth"), online("")});
  }

  int run() {
    char name[] = "logoff_notice";
    char* argv[] = {name, nullptr};
    return logoff_notice::main(1, argv);
  }

  // The NOTIFY files of nodes 1..6 that exist, as "n=bytes;".
  std::string notified() const {
    std::string out;
    for (int node = 1; node <= 6; ++node) {
      bool has = false;
      std::string bytes = dir.read("NOTIFY." + std::to_string(node), &has);
      if (has) out += std::to_string(node) + "=" + bytes + ";";
    }
    return out;
  }

  SystemDir dir;
  RecordingHost host;
};

TEST_F(LogoffNotice, EveryOtherOccupiedNodeIsTold) {
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(notified(), "1=Name has logged off node 3\n;5=Name has logged off node 3\n;");
  EXPECT_EQ(host.transcript(), "");  // nothing on this caller's screen
}

TEST_F(LogoffNotice, TheAliasIsNamedWhenThereIsOne) {
  host.set_caller("Name", "Nick");
  run();
  EXPECT_EQ(notified(), "1=Nick has logged off node 3\n;5=Nick has logged off node 3\n;");
}

TEST_F(LogoffNotice, LongestNamesAreAnnouncedWhole) {
  const std::string longest(35, 'A');
  host.set_caller("Name", longest);
  host.set_node(65535, 6);
  run();
  EXPECT_EQ(dir.read("NOTIFY.3"), longest + " has logged off node 65535\n");
}

TEST_F(LogoffNotice, NoticesAlreadyWaitingAreKept) {
  dir.write("NOTIFY.1", "|15Ann|07: earlier\r\n");
  run();
  EXPECT_EQ(dir.read("NOTIFY.1"), "|15Ann|07: earlier\r\nName has logged off node 3\n");
}

struct SysopCase {
  const char* what;
  const char* caller;
  bool hide;
  bool announced;
};

// A hidden sysop's node still receives the others' notices (node 1 here).
class SysopRule : public LogoffNotice, public ::testing::WithParamInterface<SysopCase> {};

TEST_P(SysopRule, OnlyAHiddenSysopLeavesQuietly) {
  host.set_caller(GetParam().caller);
  host.set_sysop("Sys Op", GetParam().hide);
  run();
  if (GetParam().announced) {
    const std::string line = std::string(GetParam().caller) + " has logged off node 3\n";
    EXPECT_EQ(notified(), "1=" + line + ";5=" + line + ";");
  } else {
    EXPECT_EQ(notified(), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SysopRule,
                         ::testing::Values(SysopCase{"Hidden", "Sys Op", true, false},
                                           SysopCase{"HiddenOtherCase", "SYS OP", true, false},
                                           SysopCase{"Shown", "Sys Op", false, true},
                                           SysopCase{"HiddenButNotTheSysop", "Name", true, true}),
                         [](const auto& test) { return std::string(test.param.what); });

TEST_F(LogoffNotice, MissingOnlineTableTellsNobody) {
  dir.remove(kOnlineFileName);
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(notified(), "");
}

TEST_F(LogoffNotice, OnlyNodesTheOnlineTableHoldsWhole) {
  std::vector<OnlineRecord> nodes{online("First"), online("Second"), online("Third")};
  std::string bytes(reinterpret_cast<const char*>(nodes.data()), 2 * sizeof(OnlineRecord) + 40);
  dir.write(kOnlineFileName, bytes);  // 2 whole records and the name of a third
  host.set_node(4, 6);
  run();
  EXPECT_EQ(notified(), "1=Name has logged off node 4\n;2=Name has logged off node 4\n;");
}

TEST_F(LogoffNotice, NodeCountLimitsTheNodesRead) {
  for (int count : {0, -1, -32768}) {
    host.set_node(3, count);
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(notified(), "") << count;
  }
  host.set_node(3, 4);  // node 5 is past the configured nodes
  run();
  EXPECT_EQ(notified(), "1=Name has logged off node 3\n;");
}

TEST_F(LogoffNotice, BroadcastSendsAnyLine) {
  logoff_notice::broadcast_line("|12System going down");
  EXPECT_EQ(notified(), "1=|12System going down\n;5=|12System going down\n;");
}

}  // namespace
