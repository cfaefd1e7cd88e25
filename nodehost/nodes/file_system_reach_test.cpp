#include "nodehost/nodes/file_system_reach.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// Only a file system that lives on this machine alone lets a session rest
// on its watch; a network or cluster one, or one not known, keeps it looking.
TEST(FileSystemReach, OnlyFileSystemsOfThisMachineAloneAreHeardWhole) {
  const struct {
    unsigned long magic;
    const char* name;
    bool local;
  } cases[] = {
      {0xEF53, "ext2/ext3/ext4", true},
      {0x58465342, "xfs", true},
      {0x9123683E, "btrfs", true},
      {0x01021994, "tmpfs", true},
      {0x794c7630, "overlayfs", true},
      {0x2fc12fc1, "zfs", true},
      {0x6969, "nfs", false},
      {0x65735546, "fuse (GlusterFS, sshfs, ...)", false},
      {0xFE534D42, "smb2", false},
      {0xFF534D42, "cifs", false},
      {0x00c36400, "ceph", false},
      {0x01021997, "9p", false},
      {0x7461636f, "ocfs2", false},
      {0x01161970, "gfs2", false},
      {0x12345678, "type 0x12345678", false},
  };
  for (const auto& c : cases) {
    const FileSystemKind kind = file_system_kind(c.magic);
    EXPECT_EQ(kind.name, c.name);
    EXPECT_EQ(kind.every_writer_local, c.local) << c.name;
  }
}

// What the log is told, for a directory not heard whole or not looked at.
TEST(FileSystemReach, TheReasonNamesTheDirectoryAndItsFileSystem) {
  EXPECT_EQ(writers_unheard_in("/proc"),
            "/proc is on a file system not known to be this machine's alone (type 0x9fa0)");
  EXPECT_EQ(writers_unheard_in("/nonexistent/bbs"),
            "cannot tell the file system of /nonexistent/bbs: No such file or directory");
  EXPECT_EQ(writers_unheard_in("/dev/shm"), std::nullopt) << "tmpfs";
}

}  // namespace
