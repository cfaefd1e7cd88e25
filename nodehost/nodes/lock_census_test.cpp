#include "nodehost/nodes/lock_census.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "host/unique_fd.h"
#include "tests/support/system_dir.h"

namespace {

// The list as the kernel writes it: only fcntl locks that are held, on this
// very file, count; a waiting request, flock(2)'s locks, other files and
// lines that cannot be read do not.
TEST(LockCensus, CountsHeldFcntlLocksOnTheFileAlone) {
  const dev_t dev = makedev(0xfe, 0x01);
  const ino_t ino = 4242;
  const std::string text =
      "1: OFDLCK  ADVISORY  WRITE -1 fe:01:4242 3 3\n"
      "1: -> OFDLCK ADVISORY  WRITE -1 fe:01:4242 4 4\n"
      "2: POSIX  ADVISORY  READ 812 fe:01:4242 6 7\n"
      "3: FLOCK  ADVISORY  WRITE 813 fe:01:4242 0 EOF\n"
      "4: OFDLCK  ADVISORY  WRITE -1 fe:01:4243 9 9\n"
      "5: OFDLCK  ADVISORY  WRITE -1 fe:02:4242 10 10\n"
      "6: OFDLCK  ADVISORY  WRITE -1 0fe:01:4242 11 11\n"
      "7: OFDLCK  ADVISORY  WRITE -1 fe:01:4242 x 12\n"
      "8: OFDLCK ADVISORY\n"
      "9: POSIX  ADVISORY  WRITE 900 fe:01:4242 14 EOF\n";
  const LockCensus census = LockCensus::from_text(text, dev, ino, 16);
  std::string seen;
  for (int byte = 0; byte <= 17; ++byte) seen += census.listed(byte) ? 'L' : '.';
  EXPECT_EQ(seen, "...L..LL...L..LLL.") << "byte 11's device is written in hex with a leading zero, still fe";
}

// The kernel's own list, for locks this process holds through descriptors of
// its own (open file description locks, as sessions hold their bytes, and a
// process's own lock) and a whole-file flock that must not count.
TEST(LockCensus, ReadsTheKernelsListForTheFile) {
  const SystemDir dir;
  const std::string path = dir.file("ONLINE.LCK");
  const UniqueFd census_fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(census_fd) << std::strerror(errno);
  const UniqueFd holder(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  const UniqueFd other_holder(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  const UniqueFd flocker(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  const auto lock = [](int fd, int command, int byte) {
    struct flock request {};
    request.l_type = F_WRLCK;
    request.l_whence = SEEK_SET;
    request.l_start = byte;
    request.l_len = 1;
    return ::fcntl(fd, command, &request);
  };
  ASSERT_EQ(lock(holder.get(), F_OFD_SETLK, 2), 0);
  ASSERT_EQ(lock(other_holder.get(), F_OFD_SETLK, 5), 0);
  ASSERT_EQ(lock(other_holder.get(), F_SETLK, 7), 0);
  ASSERT_EQ(::flock(flocker.get(), LOCK_EX), 0);

  const LockCensus census = LockCensus::of(census_fd.get(), 8);
  std::string seen;
  for (int byte = 0; byte <= 8; ++byte) seen += census.listed(byte) ? 'L' : '.';
  EXPECT_EQ(seen, "..L..L.L.");
}

}  // namespace
