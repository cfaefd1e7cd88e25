#include "host/user_base.h"

#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <utility>

#include "host/file_io.h"
#include "host/unique_fd.h"

bool read_user_record_at(const char* path, std::int32_t index, UserRecord& out) {
  if (index < 0) return false;
  // Never through a planted link, nor waiting on a planted FIFO.
  const UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return false;
  const off_t offset = static_cast<off_t>(index) * static_cast<off_t>(sizeof(UserRecord));
  const bool ok = read_at(fd.get(), &out, sizeof out, offset) == static_cast<ssize_t>(sizeof out);
  if (ok) seal_text_fields(out);
  return ok;
}

std::int16_t count_user_records(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0 || st.st_size <= 0) return 0;
  const off_t records = st.st_size / static_cast<off_t>(sizeof(UserRecord));
  return records > kMaxUserRecords ? std::int16_t{kMaxUserRecords} : static_cast<std::int16_t>(records);
}

namespace {

constexpr unsigned char fold(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 'A' && b <= 'Z' ? static_cast<unsigned char>(b + ('a' - 'A')) : b;
}

std::uint32_t folded_hash(std::string_view name) {
  std::uint32_t hash = 2166136261u;  // FNV-1a
  for (char c : name) hash = (hash ^ fold(c)) * 16777619u;
  return hash;
}

// A file cut short while mapped makes reading its lost pages raise SIGBUS.
// Reads of the mapping run under this guard, which turns that into a failed
// read; any other SIGBUS goes to whatever handled it before.
sigjmp_buf* volatile bus_landing = nullptr;
struct sigaction previous_bus_action {};

void on_bus_error(int signal, siginfo_t* info, void* context) {
  if (bus_landing != nullptr) siglongjmp(*bus_landing, 1);
  if ((previous_bus_action.sa_flags & SA_SIGINFO) != 0 && previous_bus_action.sa_sigaction != nullptr) {
    previous_bus_action.sa_sigaction(signal, info, context);
    return;
  }
  if (previous_bus_action.sa_handler != SIG_DFL && previous_bus_action.sa_handler != SIG_IGN &&
      previous_bus_action.sa_handler != nullptr) {
    previous_bus_action.sa_handler(signal);
    return;
  }
  (void)::signal(SIGBUS, SIG_DFL);  // the fault repeats on return, now with the default action
}

void watch_for_bus_errors() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  struct sigaction action {};
  action.sa_sigaction = on_bus_error;
  action.sa_flags = SA_SIGINFO | SA_NODEFER;  // no mask to restore after the jump
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGBUS, &action, &previous_bus_action);
}

// Runs read() and says whether it ran to its end.
template <typename Read>
bool guarded(Read read) {
  sigjmp_buf landing;
  if (sigsetjmp(landing, 0) != 0) {
    bus_landing = nullptr;
    return false;
  }
  bus_landing = &landing;
  std::atomic_signal_fence(std::memory_order_seq_cst);  // the reads stay inside the guard
  read();
  std::atomic_signal_fence(std::memory_order_seq_cst);
  bus_landing = nullptr;
  return true;
}

}  // namespace

bool user_names_match(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

bool user_names_match(const char* a, const char* b) {
  return user_names_match(std::string_view(a), std::string_view(b));
}

std::string_view user_name_text(const UserRecord& record) {
  return {record.name, ::strnlen(record.name, sizeof record.name - 1)};
}

void UserNameIndex::build(std::int32_t count, const NameOf& name_of) {
  slots_.assign(std::bit_ceil(static_cast<std::size_t>(count > 0 ? count : 0) * 2 + 2), -1);
  const std::size_t mask = slots_.size() - 1;
  for (std::int32_t index = 0; index < count; ++index) {
    const std::string_view name = name_of(index);
    if (name.data() == nullptr) continue;
    for (std::size_t slot = folded_hash(name) & mask;; slot = (slot + 1) & mask) {
      if (slots_[slot] < 0) {
        slots_[slot] = index;
        break;
      }
      if (user_names_match(name_of(slots_[slot]), name)) break;  // an earlier record has this name
    }
  }
}

std::int32_t UserNameIndex::find(std::string_view name, const NameOf& name_of) const {
  if (slots_.empty()) return -1;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t slot = folded_hash(name) & mask; slots_[slot] >= 0; slot = (slot + 1) & mask) {
    if (user_names_match(name_of(slots_[slot]), name)) return slots_[slot];
  }
  return -1;
}

UserBase::UserBase(std::string path, std::chrono::milliseconds look_up_recheck, UserBaseAccess access)
    : path_(std::move(path)), recheck_(look_up_recheck), access_(access) {}

UserBase::~UserBase() { unmap(); }

void UserBase::unmap() {
  if (records_ != nullptr && copy_.empty()) ::munmap(const_cast<UserRecord*>(records_), mapped_bytes_);
  copy_.clear();
  copy_.shrink_to_fit();
  records_ = nullptr;
  mapped_bytes_ = 0;
  count_ = 0;
  size_ = -1;
  index_.clear();
}

void UserBase::refresh() {
  looked_ = true;
  looked_at_ = std::chrono::steady_clock::now();
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    unmap();
    problem_ = errno == ENOENT ? std::string() : std::strerror(errno);
    return;
  }
  if (records_ != nullptr && st.st_dev == dev_ && st.st_ino == ino_ && st.st_size == size_ &&
      st.st_mtim.tv_sec == mtime_.tv_sec && st.st_mtim.tv_nsec == mtime_.tv_nsec) {
    return;
  }
  unmap();
  problem_.clear();
  UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    if (errno != ENOENT) problem_ = std::strerror(errno);
    return;
  }
  // What the descriptor holds, which may be newer than what stat saw.
  if (::fstat(fd.get(), &st) != 0) {
    problem_ = std::strerror(errno);
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    problem_ = std::strerror(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    return;
  }
  if (st.st_size < static_cast<off_t>(sizeof(UserRecord))) return;
  const std::size_t whole = static_cast<std::size_t>(st.st_size) / sizeof(UserRecord);
  if (!load(fd.get(), whole * sizeof(UserRecord))) return;
  const std::size_t held = mapped_bytes_ / sizeof(UserRecord);
  count_ = held > static_cast<std::size_t>(kMaxUserRecords) ? kMaxUserRecords : static_cast<std::int32_t>(held);
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  size_ = st.st_size;
  mtime_ = st.st_mtim;
}

bool UserBase::load(int fd, std::size_t bytes) {
  void* at = access_.map(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
  if (at != MAP_FAILED) {
    watch_for_bus_errors();
    records_ = static_cast<const UserRecord*>(at);
    mapped_bytes_ = bytes;
    mapping_refused_.clear();
    return true;
  }
  // Some file systems (FUSE with direct io among them) cannot map a file
  // but read it well enough; the base is small, so a copy serves.
  mapping_refused_ = std::strerror(errno);
  std::vector<UserRecord> copy(bytes / sizeof(UserRecord));
  const ssize_t got = access_.read(fd, copy.data(), bytes, 0);
  if (got < 0) {
    problem_ = std::string(std::strerror(errno)) + " (and it cannot be mapped: " + mapping_refused_ + ")";
    return false;
  }
  // Cut short since the fstat: what was there.
  copy.resize(static_cast<std::size_t>(got) / sizeof(UserRecord));
  if (copy.empty()) return false;
  copy_ = std::move(copy);
  records_ = copy_.data();
  mapped_bytes_ = copy_.size() * sizeof(UserRecord);
  return true;
}

std::string_view UserBase::name_at(std::int32_t index) const {
  const UserRecord& record = records_[index];
  return {record.name, ::strnlen(record.name, sizeof record.name - 1)};
}

bool UserBase::read(std::int32_t index, UserRecord& out) {
  if (index < 0) return false;
  if (index == 0 || index >= count_ || !looked_) refresh();
  if (index >= count_) return false;
  if (!guarded([&] { std::memcpy(&out, &records_[index], sizeof out); })) {
    unmap();  // the file shrank; the next look maps what is left
    return false;
  }
  seal_text_fields(out);
  return true;
}

std::int32_t UserBase::find(std::string_view name, UserRecord* out) {
  if (!looked_ || std::chrono::steady_clock::now() - looked_at_ >= recheck_) refresh();
  if (count_ == 0) return -1;
  const UserNameIndex::NameOf name_of = [this](std::int32_t index) { return name_at(index); };
  std::int32_t found = -1;
  const bool whole = guarded([&] {
    if (!index_.built()) index_.build(count_, name_of);
    found = index_.find(name, name_of);
    if (found >= 0 && out != nullptr) std::memcpy(out, &records_[found], sizeof *out);
  });
  if (!whole) {
    unmap();
    return -1;
  }
  if (found >= 0 && out != nullptr) seal_text_fields(*out);
  return found;
}

std::int32_t UserBase::scan_for(std::string_view name) {
  refresh();
  const std::int32_t count = count_;
  // One cache line a record, 1 KiB apart: fetched a few records ahead, the
  // scan waits for memory far less.
  constexpr std::int32_t kAhead = 8;
  std::int32_t first = -1;
  const bool whole = guarded([&] {
    for (std::int32_t index = 0; index < count; ++index) {
      if (index + kAhead < count) __builtin_prefetch(records_[index + kAhead].name);
      const bool match = user_names_match(name_at(index), name);  // compared even once found
      if (match && first < 0) first = index;
    }
  });
  if (!whole) unmap();
  return first;
}
