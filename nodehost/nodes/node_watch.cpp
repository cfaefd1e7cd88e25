#include "nodehost/nodes/node_watch.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "common/node_file_access.h"
#include "common/node_files.h"
#include "host/unique_fd.h"
#include "nodehost/nodes/file_system_reach.h"

namespace {

// A writer's close says its change is whole: a notice appended, the
// doorbell rung (opened for writing and closed).
constexpr std::uint32_t kChanges = IN_CLOSE_WRITE | IN_DONT_FOLLOW;

// EMFILE means either inotify's per-user limit or the process's own limit
// of descriptors; one more descriptor tells which.
std::string init_failure_text(int error) {
  if (error == EMFILE) {
    const UniqueFd probe(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!probe && errno == EMFILE) return "the process's limit of open files (ulimit -n) is reached";
    return "the per-user limit of inotify instances (fs.inotify.max_user_instances) is reached";
  }
  return inotify_failure_text(error);
}

}  // namespace

std::string inotify_failure_text(int error) {
  switch (error) {
    case EMFILE: return "the per-user limit of inotify instances (fs.inotify.max_user_instances) is reached";
    case ENOSPC: return "the per-user limit of inotify watches (fs.inotify.max_user_watches) is reached";
    case ENFILE: return "the system's limit of open files (fs.file-max) is reached";
    case ENOMEM: return "the kernel is out of memory";
    default: return std::strerror(error);
  }
}

NodeWatch::NodeWatch(const std::string& system_path, int node) {
  const SystemDirectory dir{system_path};
  bell_path_ = node_file(dir, kBellPrefix, node);
  notify_path_ = node_file(dir, kNotifyPrefix, node);
  fd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd_) {
    fall_back(init_failure_text(errno));
    return;
  }
  watch_bell();
  watch_notices();
  // Still watched: the writers of this machine are heard at once.
  if (auto why = writers_unheard_in(system_path)) fall_back(std::move(*why));
}

void NodeWatch::fall_back(std::string why) {
  if (fallback_.empty()) fallback_ = std::move(why);
}

std::optional<std::string> NodeWatch::take_fallback() {
  if (fallback_.empty() || fallback_told_) return std::nullopt;
  fallback_told_ = true;
  return fallback_;
}

void NodeWatch::watch_bell() {
  // Made here if missing, in the board's file mode; the close of our own
  // open is heard by nobody, as nobody watches it yet.
  if (!UniqueFd(open_node_file(bell_path_.c_str(), O_WRONLY | O_CREAT))) {
    fall_back("cannot make " + bell_path_ + ": " + std::strerror(errno));
    return;
  }
  bell_watch_ = ::inotify_add_watch(fd_.get(), bell_path_.c_str(), kChanges);
  if (bell_watch_ < 0) fall_back("cannot watch " + bell_path_ + ": " + inotify_failure_text(errno));
}

void NodeWatch::watch_notices() {
  // Only once the file is there: it is made by the first notice, whose
  // writer rings the doorbell.
  notify_watch_ = ::inotify_add_watch(fd_.get(), notify_path_.c_str(), kChanges);
}

void NodeWatch::drain() {
  if (!fd_) return;
  alignas(inotify_event) char events[4096];
  bool woken = false;
  for (;;) {
    const ssize_t n = ::read(fd_.get(), events, sizeof events);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EAGAIN: all read
    woken = true;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event event;
      std::memcpy(&event, events + at, sizeof event);
      // The file is gone (notify_check took the notices, someone removed
      // the doorbell): its watch went with it.
      if ((event.mask & IN_IGNORED) != 0) {
        if (event.wd == bell_watch_) bell_watch_ = -1;
        if (event.wd == notify_watch_) notify_watch_ = -1;
      }
      // Events were lost, that one perhaps among them: both are watched
      // again (a file still watched keeps its watch).
      if ((event.mask & IN_Q_OVERFLOW) != 0) bell_watch_ = notify_watch_ = -1;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
    }
  }
  if (bell_watch_ < 0) watch_bell();
  // Looked for only when something came (the doorbell, most likely): a
  // NOTIFY file another program made is found by the once-a-second look.
  if (notify_watch_ < 0 && woken) watch_notices();
}

bool NodeWatch::notices_waiting() const {
  struct stat st {};
  return ::stat(notify_path_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}
