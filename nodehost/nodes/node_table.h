// ONLINE.PRO as the host uses it: one 64-byte record per node, changed
// only under an exclusive lock on the whole file, and the owner bytes this
// host writes into each record it makes.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "common/node_file_access.h"
#include "common/node_files.h"
#include "host/unique_fd.h"

inline constexpr std::size_t kRecordSize = sizeof(OnlineRecord);

// Bytes 56-63 of a record this host wrote: the owner's process id as its own
// pid namespace sees it, and the time of the claim (Unix seconds), both
// little-endian. For display; all zero in a record another program wrote.
struct RecordOwner {
  std::uint32_t pid = 0;
  std::uint32_t since = 0;
};

RecordOwner record_owner(const OnlineRecord& record);
void set_record_owner(OnlineRecord& record, const RecordOwner& owner);
// "PID.SINCE": names one stay on a node, in the files kept about it.
std::string stay_tag(const RecordOwner& owner);
// "PID.SINCE": names one stay on a node, in the files kept about it.
std::string stay_tag(const RecordOwner& owner);

std::string online_path(std::string_view system_path);

// Opened as every node file is (never through a link, made with the node
// files' mode); a directory in the file's place is reported as one.
int open_table_file(const std::string& path, int flags);

// Records first..first+count-1 of the open table; those past its end come
// back empty. False (errno set) on a read error.
bool read_records(int fd, int first, int count, OnlineRecord* out);

// Longest wait for the table's lock. It is held for one read and one write
// of a record at a time, so that a rush of logins waits its turn in
// milliseconds; a wait this long means the holder has stopped (a hung
// network file system), and the waiter says the board is busy.
inline constexpr int kNodeTableWaitLimitMs = 10000;

// How the table's bytes are read: pread(2), or a test's stand-in for a
// network file system.
using TableReader = std::function<ssize_t(int fd, void* out, std::size_t size, off_t offset)>;

// ONLINE.PRO, open and exclusively locked for as long as this object lives.
class LockedNodeTable {
 public:
  // Never through a symbolic link; made private (or group-shared) whatever
  // the umask; a lock held by another process for all of wait_ms fails with
  // EAGAIN and busy() rather than hold up a login for good.
  LockedNodeTable(const std::string& path, bool create, TableReader reader = {}, int wait_ms = kNodeTableWaitLimitMs)
      : path_(path),
        reader_(std::move(reader)),
        wait_ms_(wait_ms),
        fd_(open_table_file(path, O_RDWR | (create ? O_CREAT : 0))) {
    if (!fd_) return;
    const LockResult locked = lock_whole_file(fd_.get(), F_WRLCK, wait_ms, LockOwner::OpenFile);
    busy_ = locked == LockResult::TimedOut;
    if (locked != LockResult::Locked && locked != LockResult::NoLocks) fd_.reset();  // errno says why
  }

  bool ok() const { return bool(fd_); }
  // Not ok because another process held the lock for the whole wait.
  bool busy() const { return busy_; }

  // Records first..first+count-1; those past the end of the file come back
  // empty. A handle gone stale (ESTALE: another machine replaced the file,
  // so the lock held is on a file nobody uses) is given up for the file the
  // name now gives, locked afresh, and read once more; later reads and
  // writes go to that one.
  bool read(int first, int count, OnlineRecord* out) const;

  // One pwrite of a whole record: O_APPEND is not set, so the offset holds.
  bool write(int node, const OnlineRecord& record) const {
    const auto* bytes = reinterpret_cast<const char*>(&record);
    for (;;) {
      const ssize_t put = ::pwrite(fd_.get(), bytes, kRecordSize, offset(node));
      if (put < 0 && errno == EINTR) continue;
      if (put == static_cast<ssize_t>(kRecordSize)) return true;
      if (put >= 0) errno = ENOSPC;  // a record cut short
      return false;
    }
  }

  // Grows the file with empty records to hold count records; never shrinks it.
  bool hold(int count) const {
    struct stat info {};
    if (::fstat(fd_.get(), &info) != 0) return false;
    const off_t wanted = offset(count + 1);
    return info.st_size >= wanted || ::ftruncate(fd_.get(), wanted) == 0;
  }

 private:
  static off_t offset(int node) { return static_cast<off_t>(node - 1) * static_cast<off_t>(kRecordSize); }
  bool read_once(int first, int count, OnlineRecord* out) const;
  std::string path_;
  TableReader reader_;
  int wait_ms_;
  // The same table whichever handle reaches it: a read may swap a stale
  // handle for a fresh one.
  mutable UniqueFd fd_;
  bool busy_ = false;
};
