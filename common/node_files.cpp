#include "common/node_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/node_file_access.h"
#include "host/host_binding.h"

namespace {

bool fits(int written) { return written >= 0 && static_cast<std::size_t>(written) < kPathSize; }

void seal(OnlineRecord& record) {
  record.name[sizeof record.name - 1] = '\0';
  record.location[sizeof record.location - 1] = '\0';
}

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
int open_locked(const char* path, int flags, short type, LockResult& result) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kLockWaitLimitMs);
  for (;;) {
    int fd = open_node_file(path, flags);
    if (fd < 0) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    result = lock_whole_file(fd, type, left > 0 ? static_cast<int>(left) : 0);
    if (result == LockResult::TimedOut || result == LockResult::Failed) {
      const int saved = errno;
      ::close(fd);
      errno = saved;
      return -1;
    }
    if (still_named(fd, path)) return fd;
    ::close(fd);  // stale; without O_CREAT the next open fails if the name is gone
    if (Clock::now() >= deadline) {
      errno = EAGAIN;
      return -1;
    }
  }
}

// Writes size bytes; done tells how many went out when it fails.
bool write_all(int fd, const char* data, std::size_t size, std::size_t& done) {
  done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// ".USERDOES.3.XXXXXX" beside "USERDOES.3": no reader opens a name that
// starts with a dot.
std::string temporary_name_for(const char* path) {
  const char* slash = std::strrchr(path, '/');
  const char* base = slash == nullptr ? path : slash + 1;
  return std::string(path, static_cast<std::size_t>(base - path)) + "." + base + ".XXXXXX";
}

}  // namespace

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

int read_online_records(OnlineRecord* out, int count) {
  if (count <= 0) return 0;
  std::memset(out, 0, sizeof(OnlineRecord) * static_cast<std::size_t>(count));
  PathBuffer path;
  if (!system_file_name(path, kOnlineFileName)) return -1;
  std::FILE* file = open_node_file_for_reading(path);
  if (file == nullptr) return -1;
  const std::size_t whole = std::fread(out, sizeof(OnlineRecord), static_cast<std::size_t>(count), file);
  std::fclose(file);
  // fread may have filled part of the record after the last whole one.
  if (whole < static_cast<std::size_t>(count)) std::memset(&out[whole], 0, sizeof(OnlineRecord));
  for (std::size_t i = 0; i < whole; ++i) seal(out[i]);
  return static_cast<int>(whole);
}

bool read_online_record(int node, OnlineRecord& out) {
  std::memset(&out, 0, sizeof out);
  if (node < 1) return false;
  PathBuffer path;
  if (!system_file_name(path, kOnlineFileName)) return false;
  std::FILE* file = open_node_file_for_reading(path);
  if (file == nullptr) return false;
  bool whole = std::fseek(file, static_cast<long>(node - 1) * static_cast<long>(sizeof out), SEEK_SET) == 0 &&
               std::fread(&out, sizeof out, 1, file) == 1;
  std::fclose(file);
  if (!whole) std::memset(&out, 0, sizeof out);
  seal(out);
  return whole;
}

void read_activity(const char* prefix, int node, char (&out)[kActivitySize]) {
  out[0] = '\0';
  PathBuffer path;
  if (!node_file_name(path, prefix, node)) return;
  // Read straight from the descriptor: a viewer reads two of these per node
  // on every refresh, and a stdio stream would add a buffer and a stat each.
  const int fd = open_node_file(path, O_RDONLY);
  if (fd < 0) return;
  std::size_t got = 0;
  while (got < kActivitySize - 1) {
    const ssize_t n = ::read(fd, out + got, kActivitySize - 1 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out[got] = '\0';
  std::size_t length = 0;
  while (out[length] != '\0' && static_cast<unsigned char>(out[length]) >= 32) ++length;
  while (length > 0 && out[length - 1] == ' ') --length;
  out[length] = '\0';
}

bool replace_activity(const char* prefix, int node, const char* text) {
  PathBuffer path;
  if (!node_file_name(path, prefix, node)) return false;
  // Written whole under a name of its own, then renamed over the old file:
  // a reader sees the old text or the new, and a full disk keeps the old.
  // The rename replaces a symbolic link in the file's place, never its target.
  std::string temporary = temporary_name_for(path);
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t done = 0;
  bool ok = ::fchmod(fd, node_file_mode(path)) == 0 && write_all(fd, text, std::strlen(text), done);
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(temporary.c_str(), path) == 0) return true;
  ::unlink(temporary.c_str());
  return false;
}

void write_activity(const char* text) { replace_activity(kUserDoesPrefix, host_data().node_number, text); }

bool append_notice(int node, const char* line) {
  PathBuffer path;
  if (!node_file_name(path, kNotifyPrefix, node)) return false;
  return append_notice_at(path, line);
}

bool append_notice_at(const char* path, const char* line) {
  std::string text(line);
  text += '\n';
  if (text.size() > kNotifyFileLimit) return false;
  LockResult lock = LockResult::Failed;
  int fd = open_locked(path, O_WRONLY | O_APPEND | O_CREAT, F_WRLCK, lock);
  if (fd < 0) return false;
  struct stat before {};
  bool ok = ::fstat(fd, &before) == 0;
  if (ok && static_cast<std::uint64_t>(before.st_size) + text.size() > kNotifyFileLimit) {
    ok = false;
    errno = EFBIG;
  }
  std::size_t done = 0;
  if (ok && !write_all(fd, text.data(), text.size(), done)) {
    ok = false;
    // A part of a line (a full disk) is cut off again, so the next notice
    // does not start on it. Under the lock nobody else appended meanwhile;
    // without locks the size tells.
    struct stat after {};
    if (done > 0 && ::fstat(fd, &after) == 0 && after.st_size == before.st_size + static_cast<off_t>(done)) {
      while (::ftruncate(fd, before.st_size) != 0 && errno == EINTR) {
      }
    }
  }
  if (::close(fd) != 0) ok = false;  // closing releases the lock
  return ok;
}

bool take_notices(int node, std::string& contents) {
  contents.clear();
  PathBuffer path;
  if (!node_file_name(path, kNotifyPrefix, node)) return false;
  return take_notices_at(path, contents);
}

bool take_notices_at(const char* path, std::string& contents, const NoticeKeeper& keep) {
  contents.clear();
  // Read-write for the exclusive lock. A file this node may only read is
  // taken under a shared lock, which keeps appenders out just the same.
  LockResult lock = LockResult::Failed;
  bool writable = true;
  int fd = open_locked(path, O_RDWR, F_WRLCK, lock);
  if (fd < 0 && (errno == EACCES || errno == EROFS)) {
    writable = false;
    fd = open_locked(path, O_RDONLY, F_RDLCK, lock);
  }
  if (fd < 0) return false;
  // No writer here makes a file this long; the rest of a longer one is
  // left unshown rather than flood the caller's screen.
  char block[4096];
  while (contents.size() < kNoticeTakeLimit) {
    ssize_t n = ::read(fd, block, std::min(sizeof block, kNoticeTakeLimit - contents.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Keep the file: deleting what could not be read would lose notices.
      ::close(fd);
      contents.clear();
      return false;
    }
    if (n == 0) break;
    contents.append(block, static_cast<std::size_t>(n));
  }
  if (keep) {
    struct stat st {};
    keep(contents, ::fstat(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_mtim.tv_sec) : 0);
  }
  // Deleted while still locked: an appender that waits for the lock then
  // finds the name gone and starts a new file. Where the directory refuses
  // the delete (read-only, or not ours to change) a file we may write is
  // emptied instead; one we may only read keeps its notices, shown again
  // next time, since nothing here may change it.
  if (::unlink(path) != 0 && writable) {
    while (::ftruncate(fd, 0) != 0 && errno == EINTR) {
    }
  }
  ::close(fd);
  return true;
}
