// A node's NOTIFY file as other nodes (or anybody who could write it) left
// it, shown by the notification module on the caller's keys, then one more
// notice appended and taken. Parts: settings (byte 0 this node, plus one),
// the NOTIFY file, the caller's keys, the module's activity words, a notice
// line to append.
#include <string>

#include "common/node_files.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_host.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_targets.h"
#include "fuzz/scratch_dir.h"
#include "notify_check/notify_check.h"

int fuzz_notices(const std::uint8_t* data, std::size_t size) {
  const auto parts = split_parts(input_text(data, size), 5);
  const int node = SettingBytes(parts[0]).byte(0) + 1;
  const std::string notify_name = std::string(kNotifyPrefix) + "." + std::to_string(node);

  const std::string& dir = fresh_scratch_dir();
  put_scratch_file(notify_name, parts[1]);
  FuzzHost host(parts[2], 0);
  host.set_system_path(dir);
  host.data.node_number = static_cast<std::uint16_t>(node);
  host.data.config.node_count = static_cast<std::int16_t>(node);

  ModuleArgs args(parts[3]);
  try {
    notify_check::main(args.argc(), args.argv.data());
  } catch (const CallerGone&) {
  }
  // Taken before a single one is shown, so none is shown twice.
  FUZZ_CHECK(!scratch_file_exists(notify_name));

  char activity[kActivitySize];
  read_activity(kUserDoesPrefix, node, activity);

  const std::string line(parts[4].substr(0, parts[4].find('\0')));
  if (append_notice(node, line.c_str())) {
    std::string taken;
    FUZZ_CHECK(take_notices(node, taken));
    FUZZ_CHECK(taken == line + "\n");
  }
  return 0;
}
