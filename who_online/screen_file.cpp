#include "who_online/screen_file.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "common/node_files.h"
#include "host/best_effort.h"
#include "host/host_binding.h"
#include "who_online/screen_state.h"

namespace who_online {

namespace {

// In a language file, the language's text directory: 60 characters and a
// byte that always ends it.
constexpr long kLanguageDirOffset = 109;
constexpr std::size_t kLanguageDirField = 61;

constexpr std::size_t kBlockSize = 256;
constexpr std::int16_t kMaxLines = 32767;

// A language names a file beside the system's own; one that could reach
// anywhere else counts as none.
bool usable_language(const char* language, std::size_t length) {
  const std::string_view text(language, length);
  return !text.empty() && text.find_first_of("/\\") == std::string_view::npos &&
         text.find("..") == std::string_view::npos;
}

void read_language_dir(char (&out)[kTextDirSize]) {
  const UserRecord& caller = host_data().current_user;
  const std::size_t length = ::strnlen(caller.language, sizeof caller.language);
  if (!usable_language(caller.language, length)) return;
  char name[sizeof caller.language + 8];
  format_into(name, sizeof name, "%.*s.PBL", static_cast<int>(length), caller.language);
  PathBuffer path;
  if (!system_file_name(path, name)) return;
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return;
  static_assert(kLanguageDirField <= kTextDirSize);
  std::size_t got = 0;
  if (std::fseek(file, kLanguageDirOffset, SEEK_SET) == 0) got = std::fread(out, 1, kLanguageDirField, file);
  (void)std::fclose(file);  // read only: nothing of it is lost
  // A file that ends inside the field gives what it holds of it.
  out[got < kLanguageDirField ? got : kLanguageDirField - 1] = '\0';
}

// dir, with "/" added when it is not empty and lacks one, into out. False
// (out empty) when that does not fit.
bool set_dir(char (&out)[kTextDirSize], const char* dir, std::size_t length) {
  const bool needs_slash = length > 0 && dir[length - 1] != '/';
  if (length + (needs_slash ? 1 : 0) >= kTextDirSize) {
    out[0] = '\0';
    return false;
  }
  std::memmove(out, dir, length);
  if (needs_slash) out[length++] = '/';
  out[length] = '\0';
  return true;
}

bool default_text_dir(char (&out)[kTextDirSize]) {
  const SystemConfig& config = host_data().config;
  return set_dir(out, config.text_path, ::strnlen(config.text_path, sizeof config.text_path));
}

std::FILE* open_screen_file(const char (&dir)[kTextDirSize]) {
  PathBuffer path;
  const int written = std::snprintf(path, sizeof path, "%sWHO.%s", dir, ansi_mode ? "ANS" : "ASC");
  if (written < 0 || static_cast<std::size_t>(written) >= sizeof path) return nullptr;
  return std::fopen(path, "rb");
}

bool shown(unsigned char c) { return c >= 32 || c == 0x1B || c == '\r' || c == '\n' || c == '\x0c'; }

}  // namespace

bool resolve_text_dir(char (&out)[kTextDirSize]) {
  out[0] = '\0';
  read_language_dir(out);
  if (out[0] == '\0') return default_text_dir(out);
  return set_dir(out, out, std::strlen(out));
}

std::int16_t show_screen_file() {
  char dir[kTextDirSize];
  std::FILE* file = resolve_text_dir(dir) ? open_screen_file(dir) : nullptr;
  if (file == nullptr && default_text_dir(dir)) file = open_screen_file(dir);
  if (file == nullptr) return -1;

  HostServices& out = host();
  std::int16_t lines = 0;
  unsigned char block[kBlockSize];
  // Control bytes dropped, so a block's bytes shown are a string of their own.
  char text[kBlockSize + 1];
  bool ended = false;
  while (!ended) {
    const std::size_t got = std::fread(block, 1, sizeof block, file);
    if (got == 0) break;
    std::size_t length = 0;
    for (std::size_t i = 0; i < got; ++i) {
      const unsigned char c = block[i];
      if (c == 0x1A) {
        ended = true;
        break;
      }
      if (c == '\n' && lines < kMaxLines) ++lines;
      if (shown(c)) text[length++] = static_cast<char>(c);
    }
    text[length] = '\0';
    if (length > 0) out.put_string(text);
  }
  (void)std::fclose(file);  // read only: nothing of it is lost
  return lines;
}

}  // namespace who_online
