#include "nodehost/whole_file.h"

#include <fcntl.h>

#include "host/file_io.h"
#include "host/unique_fd.h"

bool read_small_file(const std::string& path, std::string& out, std::size_t limit) {
  out.clear();
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  return fd && read_all(fd.get(), out, limit);
}
