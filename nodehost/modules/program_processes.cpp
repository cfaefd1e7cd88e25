#include "nodehost/modules/program_processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "host/unique_fd.h"

namespace {

struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  bool ended = false;  // a zombie, waiting to be reaped
};

// Process id, state and parent of /proc/<name>/stat; false for a process
// gone meanwhile or an entry that is none.
bool read_entry(int proc_fd, const char* name, ProcessEntry& entry) {
  const std::string path = std::string(name) + "/stat";
  const UniqueFd fd(::openat(proc_fd, path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  char text[512];
  ssize_t n;
  do {
    n = ::read(fd.get(), text, sizeof text - 1);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  text[n] = '\0';
  // "pid (comm) state ppid ...": comm may hold anything, so after its last ')'.
  const char* close = std::strrchr(text, ')');
  if (close == nullptr || close[1] != ' ' || close[2] == '\0' || close[3] != ' ') return false;
  entry.pid = static_cast<pid_t>(std::atol(text));
  entry.ended = close[2] == 'Z' || close[2] == 'X';
  entry.parent = static_cast<pid_t>(std::atol(close + 4));
  return entry.pid > 0;
}

// Every process of this pid namespace that /proc shows.
std::vector<ProcessEntry> all_processes() {
  std::vector<ProcessEntry> out;
  const UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return out;
  UniqueFd listing_fd(::dup(proc.get()));
  DIR* listing = listing_fd ? ::fdopendir(listing_fd.get()) : nullptr;
  if (listing == nullptr) return out;
  listing_fd.release();  // closedir's now
  while (const dirent* item = ::readdir(listing)) {
    if (item->d_name[0] < '0' || item->d_name[0] > '9') continue;
    ProcessEntry entry;
    if (read_entry(proc.get(), item->d_name, entry)) out.push_back(entry);
  }
  ::closedir(listing);
  return out;
}

// The processes below this one, leaving out the subtrees of skipped children.
std::vector<ProcessEntry> below_self(const std::vector<pid_t>& skipped) {
  const std::vector<ProcessEntry> all = all_processes();
  std::multimap<pid_t, const ProcessEntry*> children;
  for (const ProcessEntry& entry : all) children.emplace(entry.parent, &entry);
  std::vector<ProcessEntry> out;
  std::vector<pid_t> parents = {::getpid()};
  while (!parents.empty()) {
    const pid_t parent = parents.back();
    parents.pop_back();
    const auto [first, last] = children.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      const ProcessEntry& child = *it->second;
      if (parent == ::getpid() && std::find(skipped.begin(), skipped.end(), child.pid) != skipped.end()) continue;
      out.push_back(child);
      parents.push_back(child.pid);
    }
  }
  return out;
}

}  // namespace

ProgramProcesses::ProgramProcesses() {
  int set = 0;
  was_subreaper_ = ::prctl(PR_GET_CHILD_SUBREAPER, &set) == 0 && set != 0;
  for (const ProcessEntry& entry : below_self({})) {
    if (entry.parent == ::getpid()) others_.push_back(entry.pid);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

ProgramProcesses::~ProgramProcesses() {
  if (!was_subreaper_) ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

void ProgramProcesses::signal(int signo) const {
  for (const ProcessEntry& entry : below_self(others_)) {
    if (!entry.ended) ::kill(entry.pid, signo);
  }
}

bool ProgramProcesses::reap_ended(pid_t keep) const {
  bool any_left = false;
  for (const ProcessEntry& entry : below_self(others_)) {
    if (entry.ended && entry.parent == ::getpid() && entry.pid != keep) {
      int status = 0;
      pid_t reaped;
      do {
        reaped = ::waitpid(entry.pid, &status, WNOHANG);
      } while (reaped < 0 && errno == EINTR);
      if (reaped == entry.pid) continue;
    }
    // One nodehost may not signal (a set-user-ID program's) can never be
    // ended by it, so it is not waited for.
    if (::kill(entry.pid, 0) != 0 && errno == EPERM) continue;
    any_left = true;
  }
  return !any_left;
}
