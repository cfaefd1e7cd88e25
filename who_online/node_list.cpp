/*
 * Builds the node list from the online table, the per-node activity files and, with aliases on,
 * the user base. list_nodes first gathers what the nodes in range need, then resolves their names
 * together, then prints, so names are final before the first line goes out. Its position and page
 * come from the shared screen state, which it reads but does not change.
 */
#include "who_online/node_list.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/pipe_colour.h"
#include "host/best_effort.h"
#include "host/host_binding.h"
#include "who_online/screen_state.h"

namespace who_online {

namespace {

struct Activity {
  char sysop_text[kActivitySize];
  char user_text[kActivitySize];
};

// A hidden sysop's name is blanked before this runs, so the sysop branch tests it before showing a
// location; otherwise the list would give away where they are. Names are cut or padded to 26
// columns and locations to 16.
void format_line(char (&line)[160], int node, const OnlineRecord& record, const Activity& activity,
                 const char* sysop_name) {
  const NodeDoing doing = node_doing(record, activity.sysop_text, activity.user_text);
  if (doing.source == DoingSource::Sysop) {
    format_into(line, sizeof line, "  |07%4d  |15%-26.26s |07%-16.16s |12%s", node, sysop_name,
                record.name[0] != '\0' ? record.location : "", doing.text);
  } else if (doing.source != DoingSource::Free) {
    format_into(line, sizeof line, "  |07%4d  |15%-26.26s |07%-16.16s |12%s", node, record.name, record.location,
                doing.text);
  } else {
    format_into(line, sizeof line, "  |07%4d  |08%s", node, kFreeNodeText);
  }
}

}  // namespace

void lookup_alias(NameArea& name) { lookup_alias_by_scan(name, host(), host_data().user_count); }

void lookup_aliases(std::span<NameArea* const> names) { ::lookup_aliases(names, host(), host_data().user_count); }

void list_nodes(bool use_alias) {
  const HostData& data = host_data();
  const SystemConfig& config = data.config;
  const int node_count = config.node_count;
  if (node_count <= 0) return;
  const bool placed = ansi_mode && list_row > 0;
  // While paging only the nodes on screen are looked at.
  int first = 1;
  int last = node_count;
  if (placed && page_size > 0) {
    first = std::clamp<int>(first_node, 1, node_count);
    // With 12 nodes, first_node 5 and page_size 10, this gives min(12, 14), so nodes 5 to 12.
    last = std::min(node_count, first + page_size - 1);
  }

  // The whole table in one read; a missing file leaves every node free.
  std::vector<OnlineRecord> records(static_cast<std::size_t>(node_count));
  read_online_records(records.data(), node_count);

  HostServices& out = host();
  std::vector<Activity> activity(records.size());
  std::vector<NameArea*> shown_by_name;
  for (int node = first; node <= last; ++node) {
    OnlineRecord& record = records[static_cast<std::size_t>(node - 1)];
    Activity& doing = activity[static_cast<std::size_t>(node - 1)];
    // names_equal answers 0 for a match. Only this refresh's copy of the record is blanked.
    if (config.hide_sysop != 0 && record.name[0] != '\0' && out.names_equal(record.name, config.sysop_name) == 0) {
      record.name[0] = '\0';
    }
    read_activity(kSysopDoesPrefix, node, doing.sysop_text);
    read_activity(kUserDoesPrefix, node, doing.user_text);
    // These pointers stay good because records is not resized after this. A node with sysop text
    // shows the sysop's name, so its caller needs no look-up.
    if (use_alias && doing.sysop_text[0] == '\0' && record.name[0] != '\0') shown_by_name.push_back(&record.name);
  }
  // All of this refresh's callers in one pass over the user base.
  if (!shown_by_name.empty()) lookup_aliases(shown_by_name);

  int row = list_row;
  char line[160];
  for (int node = first; node <= last; ++node) {
    if (placed) {
      out.move_cursor(1, row);
      ++row;
      out.clear_to_eol();
    }
    const auto at = static_cast<std::size_t>(node - 1);
    format_line(line, node, records[at], activity[at], config.sysop_name);
    print_pipe_fitted(line);
    print_pipe("|07\n");
  }
}

}  // namespace who_online
