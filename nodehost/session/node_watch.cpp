#include "nodehost/session/node_watch.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "common/node_files.h"

NodeWatch::NodeWatch(const std::string& system_path, int node)
    : notify_path_(system_path + kNotifyPrefix + "." + std::to_string(node)) {
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return;
  // The directory, not the files: they come and go. Every node's changes
  // wake the watcher; looking at two files is cheap. A writer's close says
  // its change is whole, so a write or a new time alone (the sweep's mark on
  // ONLINE.LCK every second) wakes nobody.
  constexpr std::uint32_t kChanges = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE;
  if (::inotify_add_watch(fd_, system_path.c_str(), kChanges | IN_ONLYDIR) < 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

NodeWatch::~NodeWatch() {
  if (fd_ >= 0) ::close(fd_);
}

void NodeWatch::drain() {
  if (fd_ < 0) return;
  alignas(inotify_event) char events[4096];
  for (;;) {
    const ssize_t n = ::read(fd_, events, sizeof events);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return;  // EAGAIN: all read
  }
}

bool NodeWatch::notices_waiting() const {
  struct stat st {};
  return ::stat(notify_path_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}
