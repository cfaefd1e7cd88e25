#include "host/user_base.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

bool read_user_record_at(const char* path, std::int32_t index, UserRecord& out) {
  if (index < 0) return false;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const off_t offset = static_cast<off_t>(index) * static_cast<off_t>(sizeof(UserRecord));
  const bool ok = ::pread(fd, &out, sizeof out, offset) == static_cast<ssize_t>(sizeof out);
  ::close(fd);
  if (ok) seal_text_fields(out);
  return ok;
}

std::int16_t count_user_records(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0 || st.st_size <= 0) return 0;
  const off_t records = st.st_size / static_cast<off_t>(sizeof(UserRecord));
  return records > 32767 ? std::int16_t{32767} : static_cast<std::int16_t>(records);
}

bool user_names_match(const char* a, const char* b) { return ::strcasecmp(a, b) == 0; }
