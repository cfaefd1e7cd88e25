#include "nodehost/system/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/file_io.h"
#include "host/unique_fd.h"

bool read_small_file(const std::string& path, std::string& out, std::size_t limit) {
  out.clear();
  // Not blocking, so a FIFO planted under the name cannot hold the reader;
  // only a plain file with one name, of this system's owner (or, in a
  // directory shared by its group, of that group) is taken for ours.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return false;
  const auto refuse = [](int why) {
    errno = why;
    return false;
  };
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return refuse(EISDIR);
  if (!S_ISREG(st.st_mode)) return refuse(EINVAL);
  if (st.st_nlink != 1) return refuse(EMLINK);
  if (st.st_uid != ::geteuid()) {
    const std::size_t slash = path.rfind('/');
    struct stat dir {};
    const std::string parent = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    if (::stat(parent.c_str(), &dir) != 0 || !directory_shared_by_group(dir.st_mode) || st.st_gid != dir.st_gid) {
      return refuse(EPERM);
    }
  }
  return read_all(fd.get(), out, limit);
}

std::string small_file_failure(int error) {
  switch (error) {
    case EINVAL: return "not a plain file";
    case ELOOP: return "a symbolic link";
    case EMLINK: return "a link to another file";
    case EPERM: return "not the system owner's";
    default: return std::strerror(error);
  }
}
