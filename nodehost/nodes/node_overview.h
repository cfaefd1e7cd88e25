// Every node as the sysop sees it from the shell: what the who's-online
// viewer shows of it (the same rules, from the same code) and what the host
// knows besides. Reads only; changes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/node_doing.h"
#include "nodehost/nodes/session_facts.h"
#include "nodehost/system/system_config.h"

struct NodeView {
  int node = 0;
  bool occupied = false;
  // CP437, from the node's record and the user base; empty on a free node.
  std::string name;
  std::string alias;
  std::string location;
  std::int16_t status = 0;
  // What the viewer shows as the node's activity (kFreeNodeText on a free
  // node without a sysop text), and where it comes from.
  DoingSource doing_source = DoingSource::Free;
  std::string doing;
  // The session's facts, when a session of this host holds the node. When
  // its SESSION file is missing or not its own, what the record tells (the
  // time of the claim) stands in, with facts_known false.
  std::optional<SessionFacts> session;
  bool facts_known = false;
  // A SESSION file there that is not the session's, or cannot be read.
  std::string facts_problem;
};

// Whether a caller is on the node, as the node-claim code judges it: a live
// session's record, or another program's.
bool node_occupied(const std::string& system_path, int node, const OnlineRecord& record);

// Node 1 to node_count. The sysop is shown even when the system hides them
// from callers.
std::vector<NodeView> node_overview(const System& system);
