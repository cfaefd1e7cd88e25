#include "nodehost/nodes/lock_census.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/unique_fd.h"

namespace {

// A line: "ID: [-> ]KIND ADVISORY|MANDATORY READ|WRITE PID MAJ:MIN:INODE START END",
// the device in hex, START and END in decimal, END "EOF" for a lock to the
// end of the file.
struct ListedLock {
  std::string_view kind;
  std::string_view file;
  std::string_view start;
  std::string_view end;
};

// The line's words, up to max: the count found, max + 1 when there are more.
template <std::size_t max>
std::size_t words(std::string_view line, std::array<std::string_view, max>& out) {
  std::size_t count = 0;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t from = line.find_first_not_of(' ', at);
    if (from == std::string_view::npos) break;
    if (count == max) return max + 1;
    const std::size_t to = std::min(line.find(' ', from), line.size());
    out[count++] = line.substr(from, to - from);
    at = to;
  }
  return count;
}

std::optional<ListedLock> parse_line(std::string_view line) {
  std::array<std::string_view, 8> word;
  const std::size_t count = words(line, word);
  if (count >= 2 && word[1] == "->") return std::nullopt;  // waiting for the lock above it, not holding one
  if (count != 8) return std::nullopt;
  return ListedLock{word[1], word[5], word[6], word[7]};
}

template <typename Number>
bool number(std::string_view text, Number& out, int base = 10) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return error == std::errc() && end == text.data() + text.size();
}

bool same_file(std::string_view listed, dev_t dev, ino_t ino) {
  const std::size_t first = listed.find(':');
  const std::size_t second = listed.find(':', first == std::string_view::npos ? first : first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos) return false;
  unsigned int maj = 0;
  unsigned int min = 0;
  unsigned long inode = 0;
  return number(listed.substr(0, first), maj, 16) && number(listed.substr(first + 1, second - first - 1), min, 16) &&
         number(listed.substr(second + 1), inode) && maj == major(dev) && min == minor(dev) && inode == ino;
}

}  // namespace

LockCensus LockCensus::from_text(std::string_view text, dev_t dev, ino_t ino, int last) {
  LockCensus census;
  census.locked_.assign(static_cast<std::size_t>(std::max(last + 1, 0)), 0);
  while (!text.empty()) {
    const std::size_t newline = std::min(text.find('\n'), text.size());
    const std::optional<ListedLock> lock = parse_line(text.substr(0, newline));
    text.remove_prefix(std::min(newline + 1, text.size()));
    if (!lock || (lock->kind != "POSIX" && lock->kind != "OFDLCK") || !same_file(lock->file, dev, ino)) continue;
    long long start = 0;
    long long end = last;
    if (!number(lock->start, start) || (lock->end != "EOF" && !number(lock->end, end))) continue;
    for (long long byte = std::max(start, 0LL); byte <= std::min<long long>(end, last); ++byte) {
      census.locked_[static_cast<std::size_t>(byte)] = 1;
    }
  }
  return census;
}

LockCensus LockCensus::of(int fd, int last) {
  struct stat file {};
  if (::fstat(fd, &file) != 0) return {};
  const UniqueFd list(::open("/proc/locks", O_RDONLY | O_CLOEXEC));
  if (!list) return {};
  // In large reads: the kernel finds its place in the list anew for each.
  // A thousand sessions' locks are some 50 KB; the limit is far beyond any
  // machine's list.
  constexpr std::size_t kChunk = 64u << 10;
  constexpr std::size_t kLimit = 64u << 20;
  const auto chunk = std::make_unique_for_overwrite<char[]>(kChunk);
  std::string text;
  for (;;) {
    if (text.size() >= kLimit) return {};
    const ssize_t n = ::read(list.get(), chunk.get(), kChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) break;
    text.append(chunk.get(), static_cast<std::size_t>(n));
  }
  return from_text(text, file.st_dev, file.st_ino, last);
}
