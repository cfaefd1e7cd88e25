#include "nodehost/system/run_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "host/best_effort.h"

namespace {

constexpr const char* kPrefix = "nodelink-program";
// mkdtemp's part of the name.
constexpr std::size_t kUniqueLength = 6;
// Deeper than this a program's leftovers are not followed: the directory stays.
constexpr int kMaxDepth = 64;
// A sweep may take a directory between its making and its locking: made again.
constexpr int kMakeAttempts = 8;

// "nodelink-program<digits>-<tag>-XXXXXX".
bool is_run_directory_name(const char* name, const std::string& tag) {
  const std::size_t prefix = std::strlen(kPrefix);
  if (std::strncmp(name, kPrefix, prefix) != 0) return false;
  const char* p = name + prefix;
  const char* digits = p;
  while (*p >= '0' && *p <= '9') ++p;
  if (p == digits || *p++ != '-') return false;
  if (std::strncmp(p, tag.c_str(), tag.size()) != 0) return false;
  p += tag.size();
  return *p == '-' && std::strlen(p + 1) == kUniqueLength;
}

// Empties the directory open as fd, links and all, following none of them.
// False when something could not be removed.
bool remove_contents(int fd, int depth) {
  if (depth > kMaxDepth) return false;
  UniqueFd listing_fd(::dup(fd));
  if (!listing_fd) return false;
  DIR* listing = ::fdopendir(listing_fd.get());
  if (listing == nullptr) return false;
  listing_fd.release();  // closedir's now
  bool all = true;
  while (const dirent* entry = ::readdir(listing)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (::unlinkat(fd, name, 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR && errno != EPERM) {
      all = false;
      continue;
    }
    const UniqueFd sub(::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) {
      all = false;
      continue;
    }
    // A program may have taken its own rights to a directory away.
    ::fchmod(sub.get(), 0700);
    const bool emptied = remove_contents(sub.get(), depth + 1);
    if (!emptied || ::unlinkat(fd, name, AT_REMOVEDIR) != 0) all = false;
  }
  ::closedir(listing);
  return all;
}

// Whether name in parent_fd is still the directory open as fd.
bool same_directory(int parent_fd, const char* name, int fd) {
  struct stat there {
  }, held{};
  return ::fstatat(parent_fd, name, &there, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &held) == 0 &&
         there.st_dev == held.st_dev && there.st_ino == held.st_ino;
}

}  // namespace

std::string context_parent_directory() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

std::string board_tag(const std::string& system_path) {
  // FNV-1a: the same board gets the same tag from every build.
  std::uint64_t hash = 14695981039346656037ull;
  for (const unsigned char c : system_path) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  char tag[17];
  format_into(tag, sizeof tag, "%012" PRIx64, static_cast<std::uint64_t>(hash & 0xffffffffffffu));
  return tag;
}

RunDirectory::RunDirectory(const std::string& parent, const std::string& system_path, int node) : parent_(parent) {
  const std::string unmade = parent + "/" + kPrefix + std::to_string(node) + "-" + board_tag(system_path) + "-" +
                             std::string(kUniqueLength, 'X');
  for (int attempt = 0; attempt < kMakeAttempts; ++attempt) {
    std::string pattern = unmade;  // mkdtemp fills in the Xs
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot make a directory for the program in " + parent + ": " + std::strerror(errno));
    }
    UniqueFd fd(::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) continue;  // swept already
    // Waits out a sweep that took it first, then sees whether it is still there.
    while (::flock(fd.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || st.st_nlink == 0) continue;
    name_ = pattern.substr(parent.size() + 1);
    path_ = pattern + "/";
    fd_ = std::move(fd);
    return;
  }
  throw std::runtime_error("cannot make a directory for the program in " + parent +
                           ": each one made was removed at once");
}

void RunDirectory::share_with_group(gid_t group) const {
  if (::fchown(fd_.get(), static_cast<uid_t>(-1), group) != 0 || ::fchmod(fd_.get(), 0770) != 0) {
    throw std::runtime_error("cannot open " + path_ + " to group " + std::to_string(group) + ": " +
                             std::strerror(errno));
  }
}

RunDirectory::~RunDirectory() {
  const UniqueFd parent_fd(::open(parent_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd || !same_directory(parent_fd.get(), name_.c_str(), fd_.get())) return;
  // Rights the program may have taken from its own directory.
  ::fchmod(fd_.get(), 0700);
  if (remove_contents(fd_.get(), 0)) ::unlinkat(parent_fd.get(), name_.c_str(), AT_REMOVEDIR);
}

int remove_left_run_directories(const std::string& parent, const std::string& system_path) {
  const UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd) return 0;
  UniqueFd listing_fd(::dup(parent_fd.get()));
  DIR* listing = listing_fd ? ::fdopendir(listing_fd.get()) : nullptr;
  if (listing == nullptr) return 0;
  listing_fd.release();  // closedir's now
  const std::string tag = board_tag(system_path);
  int removed = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const char* name = entry->d_name;
    if (!is_run_directory_name(name, tag)) continue;
    // The name alone proves nothing: a directory, not a link, and ours.
    const UniqueFd fd(::openat(parent_fd.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    // A live run holds its lock from the moment it made the directory.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (!same_directory(parent_fd.get(), name, fd.get())) continue;
    ::fchmod(fd.get(), 0700);
    if (remove_contents(fd.get(), 0) && ::unlinkat(parent_fd.get(), name, AT_REMOVEDIR) == 0) ++removed;
  }
  ::closedir(listing);
  return removed;
}
