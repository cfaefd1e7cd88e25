#include "nodehost/nodes/node_table.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/file_io.h"
#include "tests/support/system_dir.h"

namespace {

enum class Fault {
  None,
  Replaced,     // another machine put a new table in the old one's place
  AlwaysStale,  // every handle stale, the fresh one too
  InputOutput,  // a failure a fresh open does not mend
};

// Whether another open file description would be refused a write lock on
// the whole of path.
bool locked_by_someone(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  return fd && ::fcntl(fd.get(), F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

ino_t inode_of(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

ino_t inode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(LockedNodeTable, AStaleHandleIsGivenUpForTheFileNowNamedLockedAfresh) {
  struct Case {
    const char* what;
    Fault fault;
    bool ok;
    int reads;
    int last_errno;           // when not ok
    const char* node_1_read;  // when ok
  };
  for (const Case& c : {
           Case{"read as it is", Fault::None, true, 1, 0, "Ann"},
           Case{"replaced under the handle", Fault::Replaced, true, 2, 0, "Bob"},
           Case{"stale after a fresh open too", Fault::AlwaysStale, false, 2, ESTALE, nullptr},
           Case{"another failure is not retried", Fault::InputOutput, false, 1, EIO, nullptr},
       }) {
    SCOPED_TRACE(c.what);
    SystemDir dir;
    const std::string path = dir.file(kOnlineFileName);
    dir.write_online({online("Ann", "Leeds"), OnlineRecord{}});
    int reads = 0;
    // As over NFS: a handle whose file the name no longer gives is stale.
    LockedNodeTable table(path, false, [&](int fd, void* out, std::size_t size, off_t offset) -> ssize_t {
      ++reads;
      const bool stale = inode_of(fd) != inode_of(path);
      if (c.fault == Fault::AlwaysStale || (c.fault == Fault::Replaced && stale)) {
        errno = ESTALE;
        return -1;
      }
      if (c.fault == Fault::InputOutput) {
        errno = EIO;
        return -1;
      }
      return read_at(fd, out, size, offset);
    });
    ASSERT_TRUE(table.ok());
    if (c.fault == Fault::Replaced) {
      SystemDir elsewhere;
      elsewhere.write_online({online("Bob", "York"), OnlineRecord{}});
      ASSERT_EQ(std::rename(elsewhere.file(kOnlineFileName).c_str(), path.c_str()), 0);
    }
    OnlineRecord records[2];
    errno = 0;
    EXPECT_EQ(table.read(1, 2, records), c.ok);
    EXPECT_EQ(reads, c.reads);
    if (!c.ok) {
      EXPECT_EQ(errno, c.last_errno);
      continue;
    }
    EXPECT_STREQ(records[0].name, c.node_1_read);
    // The table held is the file by that name: locked, and written there.
    EXPECT_TRUE(locked_by_someone(path));
    ASSERT_TRUE(table.write(2, online("Cid", "Hull")));
    EXPECT_STREQ(dir.read_online(2).name, "Cid");
    EXPECT_STREQ(dir.read_online(1).name, c.node_1_read);
  }
}

}  // namespace
