#include "common/departure.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "common/node_file_access.h"
#include "host/best_effort.h"
#include "host/file_io.h"
#include "host/host_binding.h"

namespace {

constexpr std::size_t kAnnouncementSize = 80;
// No departure's file grows past this: a line per node at most.
constexpr std::size_t kProgressLimit = 1 << 20;

bool still_named(int fd, const std::string& path) {
  struct stat held {};
  struct stat named {};
  if (::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

std::string first_line(const std::string& leaver, std::time_t now) {
  return "for " + leaver + " " + std::to_string(static_cast<long long>(now));
}

std::vector<long long> numbers(std::string_view text) {
  std::vector<long long> out;
  const char* at = text.data();
  const char* end = text.data() + text.size();
  while (at < end) {
    while (at < end && *at == ' ') ++at;
    long long value = 0;
    const auto [next, error] = std::from_chars(at, end, value);
    if (error != std::errc{} || next == at) break;
    out.push_back(value);
    at = next;
  }
  return out;
}

}  // namespace

std::string departure_announcement(const UserRecord& caller, int node) {
  char text[kAnnouncementSize];
  const char* name = caller.alias[0] != '\0' ? caller.alias : caller.name;
  format_into(text, sizeof text, "%s has logged off node %d", name, node);
  return text;
}

bool DepartureProgress::start(const SystemDirectory& dir, int node, std::string_view leaver) {
  return replace_file_whole(node_file(dir, kDeparturePrefix, node),
                            first_line(std::string(leaver), std::time(nullptr)) + "\n");
}

bool DepartureProgress::open(const SystemDirectory& dir, int node, const std::string* leaver, int wait_ms) {
  *this = DepartureProgress{};
  const std::string path = node_file(dir, kDeparturePrefix, node);
  const int flags = O_RDWR | O_APPEND | (leaver != nullptr ? O_CREAT : 0);
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    UniqueFd fd(open_node_file(path.c_str(), flags));
    if (!fd) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    const LockResult lock =
        lock_whole_file(fd.get(), F_WRLCK, left > 0 ? static_cast<int>(left) : 0, LockOwner::OpenFile);
    if (lock == LockResult::TimedOut || lock == LockResult::Failed) return false;
    // Whoever had it may have finished and deleted it meanwhile.
    if (!still_named(fd.get(), path)) continue;
    std::string text;
    if (!read_all(fd.get(), text, kProgressLimit)) return false;
    const std::string_view head = std::string_view(text).substr(0, text.find('\n') + 1);
    const bool ours = leaver == nullptr ? head.rfind("for ", 0) == 0 : head.rfind("for " + *leaver + " ", 0) == 0;
    if (ours) {
      fd_ = std::move(fd);
      parse(text);
      return true;
    }
    if (leaver == nullptr) return false;
    // New, or another stay's: this departure starts here.
    while (::ftruncate(fd.get(), 0) != 0) {
      if (errno != EINTR) return false;
    }
    fd_ = std::move(fd);
    started_ = std::time(nullptr);
    return note(first_line(*leaver, started_));
  }
}

void DepartureProgress::parse(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) break;  // a line cut short was never noted
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (line.rfind("for ", 0) == 0) {
      const std::size_t space = line.rfind(' ');
      const auto when = numbers(line.substr(space + 1));
      if (!when.empty()) started_ = static_cast<std::time_t>(when.front());
    } else if (line.rfind("telling ", 0) == 0) {
      const auto fields = numbers(line.substr(8));
      if (fields.size() == 3) {
        telling_[static_cast<int>(fields[0])] = {static_cast<std::uint64_t>(fields[1]),
                                                 static_cast<std::uint64_t>(fields[2])};
      }
    } else if (line.rfind("told ", 0) == 0) {
      for (long long node : numbers(line.substr(5))) told_.insert(static_cast<int>(node));
    } else if (line == "to" || line.rfind("to ", 0) == 0) {
      has_targets_ = true;
      targets_.clear();
      for (long long node : numbers(line.substr(2))) targets_.push_back(static_cast<int>(node));
    } else if (line == "done") {
      done_ = true;
    } else if (line == "logged") {
      logged_ = true;
    }
  }
}

bool DepartureProgress::note(const std::string& line) { return fd_ && write_all(fd_.get(), line + "\n"); }

bool DepartureProgress::note_targets(const std::vector<int>& nodes) {
  std::string line = "to";
  for (int node : nodes) {
    line += ' ';
    line += std::to_string(node);
  }
  if (!note(line)) return false;
  has_targets_ = true;
  targets_ = nodes;
  return true;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> DepartureProgress::telling(int node) const {
  const auto found = telling_.find(node);
  if (found == telling_.end()) return std::nullopt;
  return found->second;
}

bool DepartureProgress::note_telling(int node, std::uint64_t inode, std::uint64_t offset) {
  telling_[node] = {inode, offset};
  return note("telling " + std::to_string(node) + " " + std::to_string(inode) + " " + std::to_string(offset));
}

bool DepartureProgress::note_told(int node) {
  told_.insert(node);
  return note("told " + std::to_string(node));
}

bool DepartureProgress::note_done() {
  done_ = true;
  return note("done");
}

bool DepartureProgress::note_logged() {
  logged_ = true;
  return note("logged");
}

Told tell_departure(DepartureProgress& progress, const Telling& telling) {
  if (progress.done()) return Told::All;
  if (!progress.has_targets()) {
    std::vector<int> targets;
    if (!telling.text.empty() && telling.node_count > 0) {
      std::vector<OnlineRecord> nodes(static_cast<std::size_t>(telling.node_count));
      read_online_records(telling.dir, nodes.data(), telling.node_count);
      for (int node = 1; node <= telling.node_count; ++node) {
        const OnlineRecord& record = nodes[static_cast<std::size_t>(node - 1)];
        if (node != telling.node && record.name[0] != '\0' && telling.occupied(node, record)) targets.push_back(node);
      }
    }
    progress.note_targets(targets);
  }
  bool later = false;
  for (int node : progress.targets()) {
    if (progress.told(node)) continue;
    // Cut short between the write and its note: the file tells whether the
    // notice went. One the owner has taken since counts as gone to them.
    if (const auto place = progress.telling(node)) {
      const auto there =
          notice_is_at(telling.dir, node, telling.text.c_str(), place->first, place->second, telling.notice_wait_ms);
      if (!there && errno == EAGAIN && std::time(nullptr) - progress.started() < telling.retry_for_s) {
        later = true;
        continue;
      }
      if (!there || *there) {
        progress.note_told(node);
        continue;
      }
    }
    // Noted as best it can be: a notice is sent even where no progress
    // can be kept.
    const auto note_place = [&progress, node](std::uint64_t inode, std::uint64_t offset) {
      progress.note_telling(node, inode, offset);
      return true;
    };
    if (!append_notice(telling.dir, node, telling.text.c_str(), telling.notice_wait_ms, note_place)) {
      const bool held = errno == EAGAIN;
      if (held && std::time(nullptr) - progress.started() < telling.retry_for_s) {
        later = true;
        continue;
      }
      // Any other failure: a node whose file cannot be written misses this one.
    }
    progress.note_told(node);
  }
  if (later) return Told::NotYet;
  progress.note_done();
  return Told::All;
}

void broadcast_line(const char* text) {
  const HostData& data = host_data();
  const int node_count = data.config.node_count;
  if (node_count <= 0) return;
  // Nodes past the file's end, or whose record it cuts short, come back
  // empty and so are skipped like unoccupied ones.
  std::vector<OnlineRecord> nodes(static_cast<std::size_t>(node_count));
  if (read_online_records(nodes.data(), node_count) <= 0) return;
  for (int node = 1; node <= node_count; ++node) {
    if (node == data.node_number) continue;
    if (nodes[static_cast<std::size_t>(node - 1)].name[0] == '\0') continue;
    append_notice(node, text);  // a node whose file cannot be written misses this one
  }
}

void announce_departure(const std::string& text) {
  const HostData& data = host_data();
  const SystemDirectory dir{data.system_path};
  DepartureProgress progress;
  if (!progress.open(dir, data.node_number, nullptr, kLockWaitLimitMs)) {
    broadcast_line(text.c_str());
    return;
  }
  const Telling telling{dir,
                        data.config.node_count,
                        data.node_number,
                        text,
                        [](int, const OnlineRecord&) { return true; },
                        kLockWaitLimitMs,
                        0};
  tell_departure(progress, telling);
}
