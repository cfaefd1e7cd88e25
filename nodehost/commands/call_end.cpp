#include "nodehost/commands/call_end.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "nodehost/commands/commands.h"
#include "nodehost/cli_text.h"
#include "nodehost/session/node_session.h"
#include "nodehost/session/session_facts.h"

namespace {

// A session sees the request within a second or so; one inside a module
// that does not answer the hang-up is made to end after some seconds more.
constexpr std::chrono::seconds kWaitForEnd{20};
constexpr std::chrono::milliseconds kLookEvery{100};

// Whether the session that had this identity has left the node.
bool session_gone(const System& system, int node, const std::string& id) {
  const auto facts = read_session_facts(system.path, node);
  return !facts || facts->id != id;
}

}  // namespace

CallEnd end_call(const System& system, int node, const std::string& message) {
  const auto facts = read_session_facts(system.path, node);
  if (!facts) return CallEnd::NotHeld;
  KickRequest request{facts->id, message};
  if (!write_kick_request(system.path, node, request)) {
    throw CommandError("cannot write " + node_host_file(system.path, kKickPrefix, node) + ": " + std::strerror(errno));
  }
  const auto deadline = std::chrono::steady_clock::now() + kWaitForEnd;
  while (!session_gone(system, node, facts->id)) {
    if (std::chrono::steady_clock::now() >= deadline) return CallEnd::StillThere;
    std::this_thread::sleep_for(kLookEvery);
  }
  return CallEnd::Ended;
}

bool end_calls_of_user(const System& system, const char* name, const std::string& message) {
  bool all = true;
  for (const int node : nodes_of_user(system, name, 0)) {
    if (end_call(system, node, message) == CallEnd::StillThere) {
      std::fprintf(stderr, "nodehost: the session on node %d was asked to end but is still there\n", node);
      all = false;
    }
  }
  return all;
}
