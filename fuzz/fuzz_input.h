// Helpers for taking one fuzz input apart: several files and a caller's keys
// travel in one input as parts between separator lines, and a target's
// settings come from its first bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The line between two parts of an input.
inline constexpr std::string_view kPartSeparator = "\n--8<--\n";

std::string_view input_text(const std::uint8_t* data, std::size_t size);

// Exactly count parts: the input cut at its first count - 1 separators; the
// last part holds the rest, and parts the input lacks are empty.
std::vector<std::string_view> split_parts(std::string_view input, std::size_t count);

// The input's settings bytes: byte(i) is the i-th byte of the head, 0 past its end.
class SettingBytes {
 public:
  explicit SettingBytes(std::string_view head) : head_(head) {}
  std::uint8_t byte(std::size_t i) const { return i < head_.size() ? static_cast<std::uint8_t>(head_[i]) : 0; }
  bool bit(std::size_t i, int bit) const { return (byte(i) >> bit & 1) != 0; }

 private:
  std::string_view head_;
};

// Words split at spaces, for a module's parameters; argv points into words
// and ends with a null pointer, as a program's does.
struct ModuleArgs {
  explicit ModuleArgs(std::string_view text);
  std::vector<std::string> words;
  std::vector<char*> argv;
  int argc() const { return static_cast<int>(argv.size()) - 1; }
};
