// One caller's stay on a node, from taking the node to leaving it: the logon
// modules, the main menu and the modules it runs, and the logoff. However
// the stay ends (goodbye, hang-up, a signal, an error), the other nodes are
// told with logoff_notice and the node's record is cleared, so no ghost is
// left on it.
#pragma once

#include <optional>
#include <stdexcept>

#include "host/host_data.h"
#include "nodehost/session/node_claim.h"
#include "nodehost/system_config.h"

class CallerLine;

inline constexpr const char* kAllNodesBusy = "All nodes are busy.";

struct HeldNode {
  int node = 0;
  NodeClaim claim;
};

// ONLINE.PRO cannot be read or written.
struct NodeTableError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Whether a node (wanted, or any when wanted is 0) is free now; nothing is
// taken. Throws NodeTableError.
bool node_free_now(const System& system, int wanted);

// Takes the node for user (wanted, or the first free one when wanted is 0)
// and writes its record: name, location, status 0. Nothing when it is busy;
// throws NodeTableError.
std::optional<HeldNode> take_node(const System& system, const UserRecord& user, int wanted);

enum class SessionEnd { Goodbye, HungUp };

// Serves the caller on the node taken for them until they leave; the node
// is released on every way out, exceptions included.
SessionEnd run_session(CallerLine& line, const System& system, const UserRecord& user, const HeldNode& held);
