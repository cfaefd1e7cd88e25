// nodehost kick: ends the call on a node. The caller is told why, the other
// nodes hear of the logoff, and the node is free, as after a hang-up. The
// request is a file the session watches, so it reaches a session in any pid
// namespace or on any machine that shares the system directory.
#include <CLI/CLI.hpp>

#include <cstdio>

#include "common/node_files.h"
#include "nodehost/cli_text.h"
#include "nodehost/commands/call_end.h"
#include "nodehost/commands/user_admin.h"
#include "nodehost/commands/commands.h"
#include "nodehost/commands/sysop_arguments.h"
#include "nodehost/commands/system_owner.h"
#include "nodehost/session/node_session.h"
#include "nodehost/session/session_facts.h"

namespace {

struct KickOptions {
  std::string dir;
  int node = 0;
  std::string message = kKickedText;
  bool lock = false;
  std::string reason;
};

int kick(const KickOptions& options) {
  // Before anything is read: root reads as the owner, a stranger learns who may.
  act_as_system_owner(system_path_of(options.dir), "kick");
  const System system = open_system(options.dir);
  // A record whose session has died counts as free: nobody to kick.
  const std::string message = caller_text({options.message}, "the message");
  const std::string reason = options.reason.empty() ? std::string() : caller_text({options.reason}, "the reason");
  if (auto why = nobody_on_node(system, options.node)) return refuse(*why);
  if (!read_session_facts(system.path, options.node)) {
    return refuse("node " + std::to_string(options.node) + " is not held by a nodehost session");
  }
  if (options.lock) {
    // Locked before the call ends, so the caller cannot log straight back in.
    OnlineRecord record;
    read_online_record(SystemDirectory{system.path}, options.node, record);
    record.name[sizeof record.name - 1] = '\0';
    const std::string name = lock_account(system, record.name, reason);
    std::printf("Locked %s.\n", cp437_for_terminal(name).c_str());
  }
  switch (end_call(system, options.node, message)) {
    case CallEnd::Ended: break;
    case CallEnd::NotHeld:
      return refuse("node " + std::to_string(options.node) + " is not held by a nodehost session");
    case CallEnd::StillThere:
      std::fprintf(stderr, "nodehost: the session on node %d was asked to end but is still there\n", options.node);
      return 2;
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
  CLI::Option* lock = cmd->add_flag("--lock", options->lock, "Also lock the caller's account, so that they cannot log in again");
  cmd->add_option("--reason", options->reason, "With --lock: why, told to the caller at each refused login")->needs(lock);
  cmd->footer(
      "The caller sees the message, the other nodes are told of the logoff, and the node is free; the "
      "command waits until it is. With --lock the account is locked first (not the sysop's own).\n"
      "Exit status: 0 when the call has ended, 1 when the node is not there or nobody is on it, 2 for an "
      "error or a session that did not end.");
  cmd->callback([options, &status] { status = kick(*options); });
}
