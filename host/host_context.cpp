#include "host/host_context.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace {
bool write_all(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, bytes, size);
    if (n < 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}
}  // namespace

bool write_host_context(const char* path, const HostContext& context) {
  int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = write_all(fd, &context, sizeof context);
  if (::close(fd) != 0) ok = false;
  if (!ok) ::unlink(path);
  return ok;
}

bool read_host_context(const char* path, HostContext& context) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && st.st_size == static_cast<off_t>(sizeof context) &&
            ::read(fd, &context, sizeof context) == static_cast<ssize_t>(sizeof context);
  ::close(fd);
  if (!ok || std::memcmp(context.magic, kContextMagic, sizeof kContextMagic) != 0) return false;
  seal_text_fields(context.data);
  return true;
}
