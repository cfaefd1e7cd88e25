#include "common/node_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/node_file_access.h"
#include "host/file_io.h"
#include "host/host_binding.h"
#include "host/unique_fd.h"

namespace {

bool fits(int written) { return written >= 0 && static_cast<std::size_t>(written) < kPathSize; }

// True while fd is still the file that path names: the owner may have deleted
// it, and a new one may have taken its name, while we waited for the lock.
bool still_named(int fd, const char* path) {
  struct stat held {};
  struct stat named {};
  if (::fstat(fd, &held) != 0 || ::lstat(path, &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// Opens path and locks it, again until the locked file is the one the name
// points to, all within one lock wait's limit. -1 when it cannot be opened
// or locked in time. A file system that keeps no locks at all still gets
// its notices, as single appends.
int open_locked(const char* path, int flags, short type, LockResult& result, int wait_ms = kLockWaitLimitMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
  bool fresh_open_tried = false;
  for (;;) {
    UniqueFd fd(open_node_file(path, flags));
    if (!fd) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    result = lock_whole_file(fd.get(), type, left > 0 ? static_cast<int>(left) : 0);
    if (result == LockResult::Failed && errno == ESTALE && !fresh_open_tried) {
      fresh_open_tried = true;  // the file was replaced under the handle: once more by its name
      continue;
    }
    if (result == LockResult::TimedOut || result == LockResult::Failed) return -1;
    if (still_named(fd.get(), path)) return fd.release();
    fd.reset();  // stale; without O_CREAT the next open fails if the name is gone
    if (Clock::now() >= deadline) {
      errno = EAGAIN;
      return -1;
    }
  }
}

// The module's system directory, from the host binding.
SystemDirectory module_directory() { return SystemDirectory{host_data().system_path}; }

bool append_notice_to(const std::string& path, const char* line, int wait_ms, const NoticePlace& before_write);
bool take_notices_from(const std::string& path, std::string& contents, const NoticeKeeper& keep);

}  // namespace

std::string system_file(const SystemDirectory& dir, std::string_view name) {
  std::string path = dir.path;
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

std::string node_file(const SystemDirectory& dir, const char* prefix, int node) {
  return system_file(dir, std::string(prefix) + "." + std::to_string(node));
}

void seal(OnlineRecord& record) {
  record.name[sizeof record.name - 1] = '\0';
  record.location[sizeof record.location - 1] = '\0';
}

namespace {

template <typename Read>
int read_table_through(int fd, int first, int count, OnlineRecord* out, const Read& read) {
  if (count <= 0) return 0;
  const std::size_t size = sizeof(OnlineRecord) * static_cast<std::size_t>(count);
  std::memset(out, 0, size);
  const off_t start = static_cast<off_t>(first - 1) * static_cast<off_t>(sizeof(OnlineRecord));
  const ssize_t got = read(fd, out, size, start);
  if (got < 0) return -1;
  const std::size_t whole = static_cast<std::size_t>(got) / sizeof(OnlineRecord);
  // The part of a record after the last whole one is not a record.
  if (whole < static_cast<std::size_t>(count)) std::memset(&out[whole], 0, sizeof(OnlineRecord));
  return static_cast<int>(whole);
}

}  // namespace

int read_online_table(int fd, int first, int count, OnlineRecord* out) {
  return read_table_through(fd, first, count, out, read_at);
}

int read_online_table(int fd, int first, int count, OnlineRecord* out,
                      const std::function<ssize_t(int, void*, std::size_t, off_t)>& read) {
  return read_table_through(fd, first, count, out, read);
}

bool system_file_name(PathBuffer& out, const char* name) {
  if (fits(std::snprintf(out, kPathSize, "%s%s", host_data().system_path, name))) return true;
  out[0] = '\0';
  return false;
}

bool node_file_name(PathBuffer& out, const char* prefix, int node) {
  if (fits(std::snprintf(out, kPathSize, "%s%s.%d", host_data().system_path, prefix, node))) return true;
  out[0] = '\0';
  return false;
}

int read_online_records(const SystemDirectory& dir, OnlineRecord* out, int count) {
  if (count <= 0) return 0;
  std::memset(out, 0, sizeof(OnlineRecord) * static_cast<std::size_t>(count));
  const std::string path = system_file(dir, kOnlineFileName);
  bool opened = false;
  int whole = -1;
  again_if_stale([&] {
    const UniqueFd fd(open_node_file(path.c_str(), O_RDONLY));
    opened = bool(fd);
    whole = opened ? read_online_table(fd.get(), 1, count, out) : -1;
    return whole >= 0;
  });
  if (!opened) return -1;
  if (whole < 0) {
    std::memset(out, 0, sizeof(OnlineRecord) * static_cast<std::size_t>(count));
    return 0;
  }
  for (int i = 0; i < whole; ++i) seal(out[i]);
  return whole;
}

bool read_online_record(const SystemDirectory& dir, int node, OnlineRecord& out) {
  std::memset(&out, 0, sizeof out);
  if (node < 1) return false;
  const std::string path = system_file(dir, kOnlineFileName);
  const bool whole = again_if_stale([&] {
    const UniqueFd fd(open_node_file(path.c_str(), O_RDONLY));
    return fd && read_online_table(fd.get(), node, 1, &out) == 1;
  });
  if (!whole) std::memset(&out, 0, sizeof out);
  seal(out);
  return whole;
}

void read_activity(const SystemDirectory& dir, const char* prefix, int node, char (&out)[kActivitySize]) {
  out[0] = '\0';
  // Read straight from the descriptor: a viewer reads two of these per node
  // on every refresh, and a stdio stream would add a buffer and a stat each.
  const std::string path = node_file(dir, prefix, node);
  ssize_t got = -1;
  again_if_stale([&] {
    const UniqueFd fd(open_node_file(path.c_str(), O_RDONLY));
    got = fd ? read_at(fd.get(), out, kActivitySize - 1, 0) : -1;
    return got >= 0;
  });
  out[got < 0 ? 0 : got] = '\0';
  std::size_t length = 0;
  while (out[length] != '\0' && static_cast<unsigned char>(out[length]) >= 32) ++length;
  while (length > 0 && out[length - 1] == ' ') --length;
  out[length] = '\0';
}

bool replace_activity(const SystemDirectory& dir, const char* prefix, int node, const char* text) {
  return replace_file_whole(node_file(dir, prefix, node), text);
}

void ring_node_bell(const SystemDirectory& dir, int node) {
  ring_bell_of_notify_file(node_file(dir, kNotifyPrefix, node));
}

void ring_bell_of_notify_file(const std::string& notify_path) {
  const std::size_t name = notify_path.rfind('/') + 1;  // 0 without a '/'
  const std::string notify_name = std::string(kNotifyPrefix) + ".";
  if (notify_path.compare(name, notify_name.size(), notify_name) != 0) return;
  const std::string bell =
      notify_path.substr(0, name) + kBellPrefix + "." + notify_path.substr(name + notify_name.size());
  // Opened for writing, the close is what the watcher hears; no O_CREAT: a
  // bell nobody watches is not made.
  const UniqueFd rung(open_node_file(bell.c_str(), O_WRONLY));
}

bool append_notice(const SystemDirectory& dir, int node, const char* line, int wait_ms) {
  return append_notice(dir, node, line, wait_ms, {});
}

std::optional<bool> notice_is_at(const SystemDirectory& dir, int node, const char* line, std::uint64_t inode,
                                 std::uint64_t offset, int wait_ms) {
  const std::string path = node_file(dir, kNotifyPrefix, node);
  LockResult lock = LockResult::Failed;
  const UniqueFd fd(open_locked(path.c_str(), O_RDONLY, F_RDLCK, lock, wait_ms));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_ino != inode) return std::nullopt;
  const std::string expected = std::string(line) + "\n";
  std::string found(expected.size(), '\0');
  const ssize_t got = read_at(fd.get(), found.data(), found.size(), static_cast<off_t>(offset));
  if (got < 0) return std::nullopt;
  return static_cast<std::size_t>(got) == found.size() && found == expected;
}

bool append_notice(const SystemDirectory& dir, int node, const char* line, int wait_ms,
                   const NoticePlace& before_write) {
  return append_notice_to(node_file(dir, kNotifyPrefix, node), line, wait_ms, before_write);
}

bool append_notice_at(const char* path, const char* line) { return append_notice_to(path, line, kLockWaitLimitMs, {}); }

namespace {

bool append_notice_to(const std::string& path, const char* line, int wait_ms, const NoticePlace& before_write) {
  std::string text(line);
  text += '\n';
  if (text.size() > kNotifyFileLimit) {
    errno = EFBIG;
    return false;
  }
  LockResult lock = LockResult::Failed;
  UniqueFd fd(open_locked(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, F_WRLCK, lock, wait_ms));
  if (!fd) return false;
  struct stat before {};
  bool ok = ::fstat(fd.get(), &before) == 0;
  if (ok && static_cast<std::uint64_t>(before.st_size) + text.size() > kNotifyFileLimit) {
    ok = false;
    errno = EFBIG;
  }
  if (ok && before_write && !before_write(before.st_ino, static_cast<std::uint64_t>(before.st_size))) return false;
  std::size_t done = 0;
  if (ok && !write_all(fd.get(), text, &done)) {
    ok = false;
    const int saved = errno;
    // A part of a line (a full disk) is cut off again, so the next notice
    // does not start on it. Under the lock nobody else appended meanwhile;
    // without locks the size tells.
    struct stat after {};
    if (done > 0 && ::fstat(fd.get(), &after) == 0 && after.st_size == before.st_size + static_cast<off_t>(done)) {
      while (::ftruncate(fd.get(), before.st_size) != 0 && errno == EINTR) {
      }
    }
    errno = saved;
  }
  if (!fd.close()) ok = false;  // closing releases the lock
  // The first line makes (or refills) the file, which its session cannot
  // have been watching: the doorbell tells it. Later lines it hears itself.
  if (ok && before.st_size == 0) ring_bell_of_notify_file(path);
  return ok;
}

}  // namespace

bool take_notices(const SystemDirectory& dir, int node, std::string& contents) {
  contents.clear();
  return take_notices_from(node_file(dir, kNotifyPrefix, node), contents, {});
}

bool take_notices_at(const char* path, std::string& contents, const NoticeKeeper& keep) {
  return take_notices_from(path, contents, keep);
}

namespace {

bool take_notices_once(const std::string& path, std::string& contents, const NoticeKeeper& keep);

// Nothing is deleted from a file that could not be read, so a stale handle
// is read again from a fresh open.
bool take_notices_from(const std::string& path, std::string& contents, const NoticeKeeper& keep) {
  return again_if_stale([&] { return take_notices_once(path, contents, keep); });
}

bool take_notices_once(const std::string& path, std::string& contents, const NoticeKeeper& keep) {
  contents.clear();
  // Read-write for the exclusive lock. A file this node may only read is
  // taken under a shared lock, which keeps appenders out just the same.
  LockResult lock = LockResult::Failed;
  bool writable = true;
  UniqueFd fd(open_locked(path.c_str(), O_RDWR, F_WRLCK, lock));
  if (!fd && (errno == EACCES || errno == EROFS)) {
    writable = false;
    fd.reset(open_locked(path.c_str(), O_RDONLY, F_RDLCK, lock));
  }
  if (!fd) return false;
  // No writer here makes a file this long; the rest of a longer one is
  // left unshown rather than flood the caller's screen.
  if (!read_all(fd.get(), contents, kNoticeTakeLimit)) {
    // Keep the file: deleting what could not be read would lose notices.
    contents.clear();
    return false;
  }
  if (keep) {
    struct stat st {};
    if (!keep(contents, ::fstat(fd.get(), &st) == 0 ? static_cast<std::int64_t>(st.st_mtim.tv_sec) : 0)) return true;
  }
  // Deleted while still locked: an appender that waits for the lock then
  // finds the name gone and starts a new file. Where the directory refuses
  // the delete (read-only, or not ours to change) a file we may write is
  // emptied instead; one we may only read keeps its notices, shown again
  // next time, since nothing here may change it.
  if (::unlink(path.c_str()) != 0 && writable) {
    while (::ftruncate(fd.get(), 0) != 0 && errno == EINTR) {
    }
  }
  return true;
}

}  // namespace

// Module code: the directory and node of the host binding. Names that do
// not fit the host's 80-byte path are refused, as the module's own names are.

int read_online_records(OnlineRecord* out, int count) {
  PathBuffer path;
  if (count > 0 && !system_file_name(path, kOnlineFileName)) {
    std::memset(out, 0, sizeof(OnlineRecord) * static_cast<std::size_t>(count));
    return -1;
  }
  return read_online_records(module_directory(), out, count);
}

bool read_online_record(int node, OnlineRecord& out) {
  PathBuffer path;
  if (!system_file_name(path, kOnlineFileName)) {
    std::memset(&out, 0, sizeof out);
    return false;
  }
  return read_online_record(module_directory(), node, out);
}

void read_activity(const char* prefix, int node, char (&out)[kActivitySize]) {
  PathBuffer path;
  out[0] = '\0';
  if (node_file_name(path, prefix, node)) read_activity(module_directory(), prefix, node, out);
}

bool replace_activity(const char* prefix, int node, const char* text) {
  PathBuffer path;
  return node_file_name(path, prefix, node) && replace_activity(module_directory(), prefix, node, text);
}

void write_activity(const char* text) { replace_activity(kUserDoesPrefix, host_data().node_number, text); }

bool append_notice(int node, const char* line) {
  PathBuffer path;
  return node_file_name(path, kNotifyPrefix, node) && append_notice(module_directory(), node, line, kLockWaitLimitMs);
}

bool take_notices(int node, std::string& contents) {
  PathBuffer path;
  contents.clear();
  return node_file_name(path, kNotifyPrefix, node) && take_notices(module_directory(), node, contents);
}
