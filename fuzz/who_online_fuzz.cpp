// The who's-online viewer run whole, on fuzzed files and the caller's keys:
// node table, header screen, user base and activity files as they may lie in
// the system directory, and whatever the caller types (messages included)
// until they hang up. Parts: settings, ONLINE.PRO, the screen file, USERS.DAT,
// activity texts (line n is USERDOES.n), the caller's keys.
// Settings: byte 0 bit 0 an ANSI caller, bit 1 "/N" (no aliases), bit 2 the
// sysop hidden, bit 3 no screen file, bit 4 a refresh time given (byte 4),
// bit 5 the host offers its look-up by name;
// byte 1 this node; bytes 2 and 3 the node count (low byte first, at most
// 1023); byte 5 (low 6 bits) how many key polls may find nothing before the
// caller hangs up; bytes 6 and 7 the screen rows the host reports, in turn
// (none when byte 6 is 0; the host's rows are meant to be plausible, but the
// viewer copes with any); bytes 8 and 9 the same for the columns.
#include <filesystem>
#include <string>

#include "common/node_files.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_host.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_targets.h"
#include "fuzz/scratch_dir.h"
#include "host/user_base.h"
#include "who_online/who_online.h"

namespace {

void put_activities(std::string_view lines) {
  for (int node = 1; !lines.empty(); ++node) {
    const std::size_t end = lines.find('\n');
    put_scratch_file(std::string(kUserDoesPrefix) + "." + std::to_string(node), lines.substr(0, end));
    lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
  }
}

// A message goes only to another node within the count that has a caller.
void check_notices_sent(const HostData& data) {
  for (const auto& entry : std::filesystem::directory_iterator(scratch_dir())) {
    const std::string name = entry.path().filename().string();
    const std::string prefix = std::string(kNotifyPrefix) + ".";
    if (name.rfind(prefix, 0) != 0) continue;
    const int node = std::stoi(name.substr(prefix.size()));
    FUZZ_CHECK(node >= 1 && node <= data.config.node_count && node != data.node_number);
    OnlineRecord record;
    read_online_record(node, record);
    FUZZ_CHECK(record.name[0] != '\0');
  }
}

}  // namespace

int fuzz_who_online(const std::uint8_t* data, std::size_t size) {
  const auto parts = split_parts(input_text(data, size), 6);
  const SettingBytes settings(parts[0]);
  const bool ansi = settings.bit(0, 0);

  const std::string& dir = fresh_scratch_dir();
  put_scratch_file(kOnlineFileName, parts[1]);
  if (!settings.bit(0, 3)) put_scratch_file(ansi ? "TEXT/WHO.ANS" : "TEXT/WHO.ASC", parts[2]);
  put_scratch_file(kUserBaseName, parts[3]);
  put_activities(parts[4]);

  FuzzHost host(parts[5], settings.byte(5) & 0x3F);
  host.set_system_path(dir);
  host.use_user_base(dir + kUserBaseName, settings.bit(0, 5));
  host.data.user_count = count_user_records((dir + kUserBaseName).c_str());
  host.data.node_number = settings.byte(1);
  host.data.config.node_count = static_cast<std::int16_t>(settings.byte(2) | (settings.byte(3) & 3) << 8);
  if (settings.byte(6) != 0) host.screen_rows_seen = {settings.byte(6), settings.byte(7)};
  if (settings.byte(8) != 0) host.screen_columns_seen = {settings.byte(8), settings.byte(9)};
  set_text_field(host.data.config.text_path, dir + "TEXT/");
  set_text_field(host.data.config.sysop_name, "The Sysop");
  host.data.config.hide_sysop = settings.bit(0, 2) ? 1 : 0;
  set_text_field(host.data.current_user.name, "Fuzz Caller");
  set_text_field(host.data.current_user.alias, "Fuzzy");
  host.data.current_user.flags = ansi ? kUserFlagAnsi : 0;

  const std::string refresh = std::to_string(settings.byte(4));
  std::string args = settings.bit(0, 1) ? "/N" : "";
  if (settings.bit(0, 4)) args += " " + refresh;
  ModuleArgs module_args(args);
  try {
    who_online::main(module_args.argc(), module_args.argv.data());
  } catch (const CallerGone&) {
  }
  check_notices_sent(host.data);
  return 0;
}
