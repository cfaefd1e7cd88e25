#include "common/node_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/host_binding.h"

namespace {

bool fits(int written) { return written >= 0 && static_cast<std::size_t>(written) < kPathSize; }

void seal(OnlineRecord& record) {
  record.name[sizeof record.name - 1] = '\0';
  record.location[sizeof record.location - 1] = '\0';
}

// Blocks until this process holds an exclusive lock on the whole file. A
// file system that keeps no locks at all (NFS without its lock daemon) still
// gets its notices, as single appends, rather than none.
bool lock_whole_file(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  while (::fcntl(fd, F_SETLKW, &lock) != 0) {
    if (errno == ENOLCK) return true;
    if (errno != EINTR) return false;
  }
  return true;
}

// True while fd is still the file that path names: the owner may have deleted
// it, and a new one may have taken its name, while we waited for the lock.
bool still_named(int fd, const char* path) {
  struct stat held {};
  struct stat named {};
  if (::fstat(fd, &held) != 0 || ::stat(path, &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// Opens path and locks it, again and again until the locked file is the one
// the name points to. -1 when it cannot be opened.
int open_locked(const char* path, int flags) {
  for (;;) {
    int fd = ::open(path, flags | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    if (!lock_whole_file(fd)) {
      ::close(fd);
      return -1;
    }
    if (still_named(fd, path)) return fd;
    ::close(fd);  // stale; without O_CREAT the next open fails if the name is gone
  }
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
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
  std::FILE* file = std::fopen(path, "rb");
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
  std::FILE* file = std::fopen(path, "rb");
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
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return;
  const std::size_t got = std::fread(out, 1, kActivitySize - 1, file);
  std::fclose(file);
  out[got] = '\0';
  std::size_t length = 0;
  while (out[length] != '\0' && static_cast<unsigned char>(out[length]) >= 32) ++length;
  while (length > 0 && out[length - 1] == ' ') --length;
  out[length] = '\0';
}

void write_activity(const char* text) {
  PathBuffer path;
  if (!node_file_name(path, kUserDoesPrefix, host_data().node_number)) return;
  std::FILE* file = std::fopen(path, "wb");
  if (file == nullptr) return;
  std::fwrite(text, 1, std::strlen(text), file);
  std::fclose(file);
}

bool append_notice(int node, const char* line) {
  PathBuffer path;
  if (!node_file_name(path, kNotifyPrefix, node)) return false;
  std::string text(line);
  text += '\n';
  int fd = open_locked(path, O_WRONLY | O_APPEND | O_CREAT);
  if (fd < 0) return false;
  bool ok = write_all(fd, text.data(), text.size());
  if (::close(fd) != 0) ok = false;  // closing releases the lock
  return ok;
}

bool take_notices(int node, std::string& contents) {
  contents.clear();
  PathBuffer path;
  if (!node_file_name(path, kNotifyPrefix, node)) return false;
  int fd = open_locked(path, O_RDWR);
  if (fd < 0) return false;
  char block[4096];
  for (;;) {
    ssize_t n = ::read(fd, block, sizeof block);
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
  // Deleted while still locked: an appender that waits for the lock then
  // finds the name gone and starts a new file.
  ::unlink(path);
  ::close(fd);
  return true;
}
