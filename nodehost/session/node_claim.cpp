#include "nodehost/session/node_claim.h"
#include "host/host_data.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kRecordSize = sizeof(OnlineRecord);
constexpr std::size_t kOwnerSize = sizeof(OnlineRecord::host_reserved);
static_assert(kOwnerSize == 8, "owner pid and start time, 4 bytes each");

std::string system_file(std::string_view system_path, const std::string& name) {
  std::string path(system_path);
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

std::string online_path(std::string_view system_path) { return system_file(system_path, kOnlineFileName); }

// What a node's earlier caller left: notices nobody will read, an activity
// nobody is doing. Called under the table's lock, so no new caller can have
// taken the node in between.
void clear_node_files(std::string_view system_path, int node) {
  for (const char* prefix : {kNotifyPrefix, kUserDoesPrefix}) {
    ::unlink(system_file(system_path, std::string(prefix) + "." + std::to_string(node)).c_str());
  }
}

void put_le32(std::uint8_t* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t get_le32(const std::uint8_t* in) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(in[i]) << (8 * i);
  return value;
}

// What /proc says of a process: its state letter and start time.
struct ProcessStat {
  char state = '?';
  unsigned long long start_time = 0;
};

bool read_process_stat(pid_t pid, ProcessStat& out) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[1024];
  ssize_t got;
  do {
    got = ::read(fd, text, sizeof text - 1);
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  if (got <= 0) return false;
  text[got] = '\0';
  // The command name, field 2, is in parentheses and may hold spaces and ')'.
  char* rest = std::strrchr(text, ')');
  if (rest == nullptr) return false;
  ++rest;
  // Fields 3 (state) to 22 (start time) follow, one space before each.
  char* field = rest;
  for (int number = 3; number <= 22; ++number) {
    while (*field == ' ') ++field;
    if (*field == '\0') return false;
    if (number == 3) out.state = *field;
    if (number == 22) {
      char* end = nullptr;
      out.start_time = std::strtoull(field, &end, 10);
      return end != field;
    }
    while (*field != ' ' && *field != '\0') ++field;
  }
  return false;
}

bool owner_alive(const NodeClaim& owner) {
  if (owner.pid == 0 || owner.pid > static_cast<std::uint32_t>(INT_MAX)) return false;
  const auto pid = static_cast<pid_t>(owner.pid);
  ProcessStat stat;
  if (read_process_stat(pid, stat)) {
    if (stat.state == 'Z' || stat.state == 'X') return false;  // ended, not yet reaped
    return static_cast<std::uint32_t>(stat.start_time) == owner.start_time;
  }
  // No stat to read: gone, unless /proc hides other users' processes from
  // us; a process we cannot see but that exists keeps its node.
  return !(::kill(pid, 0) != 0 && errno == ESRCH);
}

bool same_owner(const NodeClaim& a, const NodeClaim& b) { return a.pid == b.pid && a.start_time == b.start_time; }

bool is_empty(const OnlineRecord& record) { return record.name[0] == '\0'; }

// ONLINE.PRO, open and exclusively locked for as long as this object lives.
// The lock goes with the descriptor, so the table is only ever read and
// written through it: closing any other descriptor of the file in this
// process would drop the lock.
class LockedTable {
 public:
  LockedTable(const std::string& path, bool create) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0666);
    if (fd_ < 0) return;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    while (::fcntl(fd_, F_SETLKW, &lock) != 0) {
      if (errno == EINTR) continue;
      const int saved = errno;  // the caller reports why
      ::close(fd_);
      fd_ = -1;
      errno = saved;
      return;
    }
  }
  ~LockedTable() {
    if (fd_ >= 0) ::close(fd_);
  }
  LockedTable(const LockedTable&) = delete;
  LockedTable& operator=(const LockedTable&) = delete;

  bool ok() const { return fd_ >= 0; }

  // Records 1..count; those past the end of the file come back empty.
  bool read(int first, int count, OnlineRecord* out) const {
    auto* bytes = reinterpret_cast<char*>(out);
    const std::size_t size = kRecordSize * static_cast<std::size_t>(count);
    std::memset(bytes, 0, size);
    std::size_t done = 0;
    while (done < size) {
      ssize_t got = ::pread(fd_, bytes + done, size - done, offset(first) + static_cast<off_t>(done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return false;
      if (got == 0) break;
      done += static_cast<std::size_t>(got);
    }
    return true;
  }

  bool write(int node, const OnlineRecord& record) const {
    const auto* bytes = reinterpret_cast<const char*>(&record);
    std::size_t done = 0;
    while (done < kRecordSize) {
      ssize_t put = ::pwrite(fd_, bytes + done, kRecordSize - done, offset(node) + static_cast<off_t>(done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;
      done += static_cast<std::size_t>(put);
    }
    return true;
  }

  // Grows the file with empty records to hold count records; never shrinks it.
  bool hold(int count) const {
    struct stat info {};
    if (::fstat(fd_, &info) != 0) return false;
    const off_t wanted = offset(count + 1);
    return info.st_size >= wanted || ::ftruncate(fd_, wanted) == 0;
  }

 private:
  static off_t offset(int node) { return static_cast<off_t>(node - 1) * static_cast<off_t>(kRecordSize); }
  int fd_ = -1;
};

// Runs change on node's record if owner still holds it, then, still under
// the lock, after.
template <typename Change, typename After>
bool change_own_record(std::string_view system_path, int node, const NodeClaim& owner, Change change, After after) {
  if (node < 1 || node > kMaxNodeNumber || owner.pid == 0) return false;
  LockedTable table(online_path(system_path), false);
  if (!table.ok()) return false;
  OnlineRecord record;
  if (!table.read(node, 1, &record)) return false;
  if (is_empty(record) || !same_owner(record_owner(record), owner)) return false;
  change(record);
  if (!table.write(node, record)) return false;
  after();
  return true;
}

}  // namespace

NodeClaim record_owner(const OnlineRecord& record) {
  return NodeClaim{get_le32(record.host_reserved), get_le32(record.host_reserved + 4)};
}

void set_record_owner(OnlineRecord& record, const NodeClaim& owner) {
  put_le32(record.host_reserved, owner.pid);
  put_le32(record.host_reserved + 4, owner.start_time);
}

bool process_claim(pid_t pid, NodeClaim& out) {
  ProcessStat stat;
  if (pid <= 0 || !read_process_stat(pid, stat)) return false;
  out.pid = static_cast<std::uint32_t>(pid);
  out.start_time = static_cast<std::uint32_t>(stat.start_time);
  return true;
}

bool node_record_free(const OnlineRecord& record) {
  if (is_empty(record)) return true;
  const NodeClaim owner = record_owner(record);
  if (owner.pid == 0 && owner.start_time == 0) return false;  // not ours to judge
  return !owner_alive(owner);
}

int claim_node(std::string_view system_path, int node_count, int wanted, std::string_view name,
               std::string_view location, NodeClaim& out) {
  out = NodeClaim{};
  if (node_count < 1 || node_count > kMaxNodeNumber || wanted < 0 || wanted > node_count) return 0;
  name = name.substr(0, std::min(name.find('\0'), name.size()));
  if (name.empty()) return 0;

  NodeClaim self;
  if (!process_claim(::getpid(), self)) {
    // Without /proc others cannot read a start time either and fall back
    // to asking whether the pid exists, so the pid alone still holds.
    self.pid = static_cast<std::uint32_t>(::getpid());
  }

  LockedTable table(online_path(system_path), true);
  if (!table.ok()) return kClaimFailed;
  std::vector<OnlineRecord> nodes(static_cast<std::size_t>(node_count));
  if (!table.read(1, node_count, nodes.data())) return kClaimFailed;
  if (!table.hold(node_count)) return kClaimFailed;

  int taken = 0;
  for (int node = 1; node <= node_count; ++node) {
    OnlineRecord& record = nodes[static_cast<std::size_t>(node - 1)];
    const bool free = node_record_free(record);
    if (free && !is_empty(record)) {
      // A session that ended without logging off: clear its ghost.
      clear_node_files(system_path, node);
      const OnlineRecord empty{};
      if (!table.write(node, empty)) return kClaimFailed;
      record = empty;
    }
    if (taken == 0 && free && (wanted == 0 || wanted == node)) taken = node;
  }
  if (taken == 0) return 0;

  OnlineRecord mine{};
  set_text_field(mine.name, name);
  set_text_field(mine.location, location.substr(0, std::min(location.find('\0'), location.size())));
  mine.status = 0;
  set_record_owner(mine, self);
  clear_node_files(system_path, taken);
  if (!table.write(taken, mine)) return kClaimFailed;
  out = self;
  return taken;
}

int free_node(std::string_view system_path, int node_count, int wanted) {
  if (node_count < 1 || node_count > kMaxNodeNumber || wanted < 0 || wanted > node_count) return 0;
  LockedTable table(online_path(system_path), false);
  if (!table.ok()) {
    // No table yet in an existing directory: claim_node makes one.
    struct stat dir {};
    if (errno == ENOENT && ::stat(std::string(system_path).c_str(), &dir) == 0 && S_ISDIR(dir.st_mode)) {
      return wanted == 0 ? 1 : wanted;
    }
    return kClaimFailed;
  }
  std::vector<OnlineRecord> nodes(static_cast<std::size_t>(node_count));
  if (!table.read(1, node_count, nodes.data())) return kClaimFailed;
  for (int node = 1; node <= node_count; ++node) {
    if ((wanted == 0 || wanted == node) && node_record_free(nodes[static_cast<std::size_t>(node - 1)])) return node;
  }
  return 0;
}

bool release_node(std::string_view system_path, int node, const NodeClaim& claim) {
  return change_own_record(
      system_path, node, claim, [](OnlineRecord& record) { record = OnlineRecord{}; },
      [&] { clear_node_files(system_path, node); });
}

bool update_node_status(std::string_view system_path, int node, const NodeClaim& claim, std::int16_t status) {
  return change_own_record(
      system_path, node, claim, [status](OnlineRecord& record) { record.status = status; }, [] {});
}
