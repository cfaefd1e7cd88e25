// The node table and activity files as any process on the system may have
// left them, read as the viewer does and broadcast to as the logoff module
// does. Parts: settings (byte 0 the node count, byte 1 this node), ONLINE.PRO,
// the text of USERDOES.1, the text of SYSODOES.1.
#include <cstring>
#include <string>
#include <vector>

#include "common/node_files.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_host.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_targets.h"
#include "fuzz/scratch_dir.h"
#include "logoff_notice/logoff_notice.h"

namespace {

void check_activity(const char (&text)[kActivitySize]) {
  const std::size_t length = ::strnlen(text, kActivitySize);
  FUZZ_CHECK(length < kActivitySize);
  for (std::size_t i = 0; i < length; ++i) FUZZ_CHECK(static_cast<unsigned char>(text[i]) >= 32);
  FUZZ_CHECK(length == 0 || text[length - 1] != ' ');
}

}  // namespace

int fuzz_node_files(const std::uint8_t* data, std::size_t size) {
  const auto parts = split_parts(input_text(data, size), 4);
  const SettingBytes settings(parts[0]);
  const int node_count = settings.byte(0);
  const int this_node = settings.byte(1);

  const std::string& dir = fresh_scratch_dir();
  put_scratch_file(kOnlineFileName, parts[1]);
  put_scratch_file(std::string(kUserDoesPrefix) + ".1", parts[2]);
  put_scratch_file(std::string(kSysopDoesPrefix) + ".1", parts[3]);
  FuzzHost host({}, 0);
  host.set_system_path(dir);
  host.data.node_number = static_cast<std::uint16_t>(this_node);
  host.data.config.node_count = static_cast<std::int16_t>(node_count);
  set_text_field(host.data.current_user.name, "Fuzz Caller");

  // The whole table at once and node by node must agree, past its end too.
  std::vector<OnlineRecord> table(static_cast<std::size_t>(node_count) + 1);
  const int whole = read_online_records(table.data(), node_count + 1);
  FUZZ_CHECK(whole <= node_count + 1);
  for (int node = 1; node <= node_count + 1; ++node) {
    OnlineRecord one;
    read_online_record(node, one);
    FUZZ_CHECK(std::memcmp(&one, &table[static_cast<std::size_t>(node - 1)], sizeof one) == 0);
    FUZZ_CHECK(::strnlen(one.name, sizeof one.name) < sizeof one.name);
    FUZZ_CHECK(::strnlen(one.location, sizeof one.location) < sizeof one.location);
  }

  char activity[kActivitySize];
  read_activity(kUserDoesPrefix, 1, activity);
  check_activity(activity);
  read_activity(kSysopDoesPrefix, 1, activity);
  check_activity(activity);

  char name[] = "logoff_notice";
  char* argv[] = {name, nullptr};
  logoff_notice::main(1, argv);
  return 0;
}
