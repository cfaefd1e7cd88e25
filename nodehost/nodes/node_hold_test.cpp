#include "nodehost/nodes/node_hold.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "tests/support/system_dir.h"

namespace {

// Lets go of the claim's lock behind its back, as a network file system
// does for a machine cut off past its lease.
void lose_lock(const NodeClaim& claim) {
  struct flock lock = node_byte(F_UNLCK, claim.node());
  ASSERT_EQ(::fcntl(claim.lock_fd(), F_OFD_SETLK, &lock), 0) << std::strerror(errno);
}

TEST(NodeHold, IsLostWhenTheLockOrTheRecordIsNoLongerTheSessions) {
  struct Case {
    const char* what;
    std::function<void(SystemDir&, NodeClaim&)> fault;
    const char* reason;  // part of the reason given; nullptr: still held
  };
  const Case cases[] = {
      {"untouched", [](SystemDir&, NodeClaim&) {}, nullptr},
      {"the lock lost and had again, the record still its own", [](SystemDir&, NodeClaim& claim) { lose_lock(claim); },
       nullptr},
      {"the record emptied by a sweep elsewhere",
       [](SystemDir& dir, NodeClaim&) {
         dir.write_online({online("Ann", "Leeds"), OnlineRecord{}});
       },
       "ONLINE.PRO: node 2's record is no longer this session's"},
      {"the record another caller's",
       [](SystemDir& dir, NodeClaim&) {
         OnlineRecord other = online("Bob", "York");
         set_record_owner(other, RecordOwner{99, 1700000000});
         dir.write_online({online("Ann", "Leeds"), other});
       },
       "ONLINE.PRO: node 2's record is no longer this session's"},
      {"the lock lost and taken by another machine's session",
       [](SystemDir& dir, NodeClaim& claim) {
         lose_lock(claim);
         // Another open file description: as another process's lock would.
         static UniqueFd other;  // kept until the check has run
         other.reset(::open(dir.file(kNodeLockFileName).c_str(), O_RDWR | O_CLOEXEC));
         struct flock lock = node_byte(F_WRLCK, claim.node());
         ASSERT_EQ(::fcntl(other.get(), F_OFD_SETLK, &lock), 0) << std::strerror(errno);
       },
       "ONLINE.LCK: node 2's lock is held by another process"},
      {"the lock file replaced",
       [](SystemDir& dir, NodeClaim&) {
         dir.write("ONLINE.LCK.new", "");
         ASSERT_EQ(::rename(dir.file("ONLINE.LCK.new").c_str(), dir.file(kNodeLockFileName).c_str()), 0);
       },
       "ONLINE.LCK: replaced by another file"},
      {"the lock file gone", [](SystemDir& dir, NodeClaim&) { dir.remove(kNodeLockFileName); },
       "ONLINE.LCK: No such file or directory"},
      {"the node table gone", [](SystemDir& dir, NodeClaim&) { dir.remove(kOnlineFileName); },
       "ONLINE.PRO: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SystemDir dir;
    NodeClaim first;
    ASSERT_EQ(claim_node(dir.path(), 4, 1, "Ann", "Leeds", first).node, 1);
    NodeClaim claim;
    ASSERT_EQ(claim_node(dir.path(), 4, 2, "Cat", "Hull", claim).node, 2);
    c.fault(dir, claim);
    const std::optional<NodeHoldLoss> lost = node_hold_lost(dir.path(), claim);
    if (c.reason == nullptr) {
      EXPECT_FALSE(lost.has_value()) << lost->text();
    } else {
      ASSERT_TRUE(lost.has_value());
      EXPECT_NE(lost->text().find(c.reason), std::string::npos) << lost->text();
      EXPECT_EQ(lost->file.find(dir.path()), 0u) << "the file is named in full: " << lost->text();
    }
  }
}

}  // namespace

namespace {

// A hold keeps the table open between looks: a table put in its place is
// read all the same, and one that no longer has the session's record is
// seen even while the old file, still open, keeps it.
TEST(NodeHold, KeptBetweenLooksSeesTheTableTheNameNowPointsTo) {
  SystemDir dir;
  NodeClaim first;
  ASSERT_EQ(claim_node(dir.path(), 4, 1, "Ann", "Leeds", first).node, 1);
  NodeClaim claim;
  ASSERT_EQ(claim_node(dir.path(), 4, 2, "Cat", "Hull", claim).node, 2);
  NodeHold hold(dir.path(), claim);
  ASSERT_FALSE(hold.lost().has_value());

  // A copy renamed into place, the record still the session's.
  const std::string table = dir.file(kOnlineFileName);
  std::filesystem::copy_file(table, table + ".new");
  ASSERT_EQ(::rename((table + ".new").c_str(), table.c_str()), 0) << std::strerror(errno);
  const std::optional<NodeHoldLoss> copied = hold.lost();
  EXPECT_FALSE(copied.has_value()) << copied->text();

  // The file the hold has open moved aside untouched; the new one has node 2 empty.
  ASSERT_EQ(::rename(table.c_str(), (table + ".old").c_str()), 0) << std::strerror(errno);
  dir.write_online({online("Ann", "Leeds"), OnlineRecord{}});
  const std::optional<NodeHoldLoss> lost = hold.lost();
  ASSERT_TRUE(lost.has_value());
  EXPECT_EQ(lost->text(), table + ": node 2's record is no longer this session's");

  // Once the name is gone the look says so, however many looks came before.
  NodeHold later(dir.path(), claim);
  ASSERT_EQ(::rename((table + ".old").c_str(), table.c_str()), 0);
  ASSERT_FALSE(later.lost().has_value());
  dir.remove(kOnlineFileName);
  const std::optional<NodeHoldLoss> gone = later.lost();
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->text(), table + ": No such file or directory");
}

}  // namespace
