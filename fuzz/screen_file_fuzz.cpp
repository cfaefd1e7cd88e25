// The sysop's header screen and the caller's language file: which text
// directory is used and what of the file is shown. Parts: settings, the
// caller's language name, the language (.PBL) file, the screen file, the
// default text directory. Settings byte 0: bit 0 an ANSI caller, bit 1 the
// language file's text directory (offset 109) pointed at the language's
// folder in the system directory, bit 2 the default text directory taken
// as given rather than the system directory's TEXT/.
#include <cstring>
#include <string>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_host.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_targets.h"
#include "fuzz/scratch_dir.h"
#include "who_online/screen_file.h"
#include "who_online/screen_state.h"

namespace {

constexpr std::size_t kLanguageDirOffset = 109;

// A language name a file may be written under: nothing that reaches
// outside the system directory.
bool plain_name(std::string_view name) {
  return !name.empty() && name.size() < sizeof(UserRecord::language) &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos && name != "." && name != "..";
}

}  // namespace

int fuzz_screen_file(const std::uint8_t* data, std::size_t size) {
  const auto parts = split_parts(input_text(data, size), 5);
  const SettingBytes settings(parts[0]);
  const bool ansi = settings.bit(0, 0);
  const std::string_view language = parts[1];

  const std::string& dir = fresh_scratch_dir();
  const std::string screen_name = ansi ? "WHO.ANS" : "WHO.ASC";
  put_scratch_file("TEXT/" + screen_name, parts[3]);
  if (plain_name(language)) {
    std::string pbl(parts[2]);
    if (settings.bit(0, 1)) {
      const std::string folder = dir + "LANG/";
      if (pbl.size() < kLanguageDirOffset + folder.size() + 1) pbl.resize(kLanguageDirOffset + folder.size() + 1);
      std::memcpy(pbl.data() + kLanguageDirOffset, folder.c_str(), folder.size() + 1);
      put_scratch_file("LANG/" + screen_name, parts[3]);
    }
    put_scratch_file(std::string(language) + ".PBL", pbl);
  }

  FuzzHost host({}, 0);
  host.set_system_path(dir);
  host.data.current_user.flags = ansi ? kUserFlagAnsi : 0;
  set_text_field(host.data.current_user.language, language);
  set_text_field(host.data.config.text_path, settings.bit(0, 2) ? std::string(parts[4]) : dir + "TEXT/");
  who_online::ansi_mode = ansi;

  char text_dir[who_online::kTextDirSize];
  if (who_online::resolve_text_dir(text_dir)) {
    const std::size_t length = ::strnlen(text_dir, sizeof text_dir);
    FUZZ_CHECK(length < sizeof text_dir);
    FUZZ_CHECK(length == 0 || text_dir[length - 1] == '/');
  } else {
    FUZZ_CHECK(text_dir[0] == '\0');
  }
  const std::int16_t lines = who_online::show_screen_file();
  FUZZ_CHECK(lines >= -1);
  return 0;
}
