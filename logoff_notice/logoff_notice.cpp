#include "logoff_notice/logoff_notice.h"

#include <string>
#include <vector>

#include "common/node_file_access.h"
#include "common/node_files.h"
#include "host/host_binding.h"
#include "logoff_notice/departure.h"

namespace logoff_notice {

void broadcast_line(const char* text) {
  const HostData& data = host_data();
  const int node_count = data.config.node_count;
  if (node_count <= 0) return;
  // Nodes past the file's end, or whose record it cuts short, come back
  // empty and so are skipped like unoccupied ones.
  std::vector<OnlineRecord> nodes(static_cast<std::size_t>(node_count));
  if (read_online_records(nodes.data(), node_count) <= 0) return;
  for (int node = 1; node <= node_count; ++node) {
    if (node == data.node_number) continue;
    if (nodes[static_cast<std::size_t>(node - 1)].name[0] == '\0') continue;
    append_notice(node, text);  // a node whose file cannot be written misses this one
  }
}

int main(int /*argc*/, char** /*argv*/) {
  const HostData& data = host_data();
  const UserRecord& caller = data.current_user;
  // The sysop may stay out of sight: their own logoff goes unannounced.
  if (data.config.hide_sysop != 0 && host().names_equal(caller.name, data.config.sysop_name) == 0) return 0;

  const std::string text = announcement(caller, data.node_number);
  // A host that keeps the departure's progress has started its file: the
  // telling is noted there, so that it is finished, never repeated, should
  // this run be cut short.
  const SystemDirectory dir{data.system_path};
  DepartureProgress progress;
  if (!progress.open(dir, data.node_number, nullptr, kLockWaitLimitMs)) {
    broadcast_line(text.c_str());
    return 0;
  }
  const Telling telling{dir,  data.config.node_count, data.node_number, text,
                        [](int, const OnlineRecord&) { return true; }, kLockWaitLimitMs, 0};
  tell_departure(progress, telling);
  return 0;
}

}  // namespace logoff_notice
