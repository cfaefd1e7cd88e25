// nodehost kick: ends the call on a node. The caller is told why, the other
// nodes hear of the logoff, and the node is free, as after a hang-up. The
// request is a file the session watches, so it reaches a session in any pid
// namespace or on any machine that shares the system directory.
#include <CLI/CLI.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "common/node_files.h"
#include "nodehost/cli_text.h"
#include "nodehost/commands/commands.h"
#include "nodehost/commands/sysop_arguments.h"
#include "nodehost/commands/system_owner.h"
#include "nodehost/session/node_session.h"
#include "nodehost/session/session_facts.h"

namespace {

// A session sees the request within a second or so; one inside a module
// that does not answer the hang-up is made to end after some seconds more.
constexpr std::chrono::seconds kWaitForEnd{20};
constexpr std::chrono::milliseconds kLookEvery{100};

struct KickOptions {
  std::string dir;
  int node = 0;
  std::string message = kKickedText;
};

// Whether the session that had this identity has left the node.
bool session_gone(const System& system, int node, const std::string& id) {
  const auto facts = read_session_facts(system.path, node);
  return !facts || facts->id != id;
}

int kick(const KickOptions& options) {
  // Before anything is read: root reads as the owner, a stranger learns who may.
  act_as_system_owner(system_path_of(options.dir), "kick");
  const System system = open_system(options.dir);
  // A record whose session has died counts as free: nobody to kick.
  const std::string message = caller_text({options.message}, "the message");
  if (auto why = nobody_on_node(system, options.node)) return refuse(*why);
  const auto facts = read_session_facts(system.path, options.node);
  if (!facts) return refuse("node " + std::to_string(options.node) + " is not held by a nodehost session");

  KickRequest request{facts->id, message};
  if (!write_kick_request(system.path, options.node, request)) {
    throw CommandError("cannot write " + node_host_file(system.path, kKickPrefix, options.node) + ": " +
                       std::strerror(errno));
  }
  const auto deadline = std::chrono::steady_clock::now() + kWaitForEnd;
  while (!session_gone(system, options.node, facts->id)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      std::fprintf(stderr, "nodehost: the session on node %d was asked to end but is still there\n", options.node);
      return 2;
    }
    std::this_thread::sleep_for(kLookEvery);
  }
  std::printf("Ended the call on node %d.\n", options.node);
  return 0;
}

}  // namespace

void add_kick_command(CLI::App& app, int& status) {
  auto options = std::make_shared<KickOptions>();
  CLI::App* cmd = app.add_subcommand("kick", "End the call on a node");
  cmd->add_option("DIR", options->dir, "The system directory")->required();
  cmd->add_option("--node", options->node, "The caller's node")->required();
  cmd->add_option("--message", options->message, "What the caller is told")->capture_default_str();
  cmd->footer(
      "The caller sees the message, the other nodes are told of the logoff, and the node is free; the "
      "command waits until it is.\n"
      "Exit status: 0 when the call has ended, 1 when the node is not there or nobody is on it, 2 for an "
      "error or a session that did not end.");
  cmd->callback([options, &status] { status = kick(*options); });
}
