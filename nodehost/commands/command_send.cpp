// nodehost send: a notice from the sysop to the caller on one node, or on
// every occupied node, shown to them as the notices from other nodes are.
#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/node_file_access.h"
#include "common/node_files.h"
#include "nodehost/cli_text.h"
#include "nodehost/commands/commands.h"
#include "nodehost/commands/sysop_arguments.h"
#include "nodehost/commands/system_owner.h"
#include "nodehost/session/node_overview.h"
#include "nodehost/user_store.h"
#include "notify_check/notify_check.h"
#include "who_online/node_message.h"

namespace {

struct SendOptions {
  std::string dir;
  int node = 0;
  bool all = false;
  std::vector<std::string> words;
};

// Where a notice says it comes from.
constexpr const char* kSysopPlace = "sysop";

// The sysop as callers know them: their alias when their account has one.
std::string sysop_signature(const System& system) {
  const auto account = find_user(user_base_path(system.path), system.settings.sysop_name);
  if (account && account->record.alias[0] != '\0') return account->record.alias;
  return system.settings.sysop_name;
}

std::string signed_notice(const System& system, const std::string& text) {
  char notice[who_online::kNoticeSize];
  const bool fits = who_online::format_signed_notice(notice, sysop_signature(system).c_str(), kSysopPlace, text.c_str());
  // Longer, and the caller would see it in two pieces.
  constexpr std::size_t kLongest = notify_check::kNoticeLineSize - 1;
  if (!fits || std::strlen(notice) > kLongest) {
    throw CommandError("the text is too long: a notice with the sysop's name is at most " + std::to_string(kLongest) +
                       " characters");
  }
  return notice;
}

std::vector<int> occupied_nodes(const System& system) {
  const int count = system.settings.node_count;
  std::vector<OnlineRecord> records(static_cast<std::size_t>(count));
  read_online_records(SystemDirectory{system.path}, records.data(), count);
  std::vector<int> nodes;
  for (int node = 1; node <= count; ++node) {
    const OnlineRecord& record = records[static_cast<std::size_t>(node - 1)];
    if (node_occupied(system.path, node, record)) nodes.push_back(node);
  }
  return nodes;
}

int send(const SendOptions& options) {
  // Before anything is read: root reads as the owner, a stranger learns who may.
  act_as_system_owner(system_path_of(options.dir), "send");
  const System system = open_system(options.dir);
  // A record whose session has died counts as free; clearing it is the
  // sessions' sweep's work, as is telling the others of the logoff.
  const std::string notice = signed_notice(system, caller_text(options.words, "the text"));
  std::vector<int> targets;
  if (options.all) {
    targets = occupied_nodes(system);
    if (targets.empty()) return refuse("nobody is on any node");
  } else {
    if (auto why = nobody_on_node(system, options.node)) return refuse(*why);
    targets.push_back(options.node);
  }
  int status = 0;
  std::string sent;
  for (int node : targets) {
    if (!append_notice(SystemDirectory{system.path}, node, notice.c_str(), kLockWaitLimitMs)) {
      std::fprintf(stderr, "nodehost: cannot add the notice to %sNOTIFY.%d: %s\n", system.path.c_str(), node,
                   std::strerror(errno));
      status = 2;
      continue;
    }
    sent += (sent.empty() ? "" : ", ") + std::to_string(node);
  }
  if (!sent.empty()) std::printf("Sent to node%s %s.\n", sent.find(',') == std::string::npos ? "" : "s", sent.c_str());
  return status;
}

}  // namespace

void add_send_command(CLI::App& app, int& status) {
  auto options = std::make_shared<SendOptions>();
  CLI::App* cmd = app.add_subcommand("send", "Send a notice from the sysop to the caller on a node, or to every caller");
  cmd->add_option("DIR", options->dir, "The system directory")->required();
  auto* node = cmd->add_option("--node", options->node, "The caller's node");
  auto* all = cmd->add_flag("--all", options->all, "Every node that has a caller");
  node->excludes(all);
  cmd->add_option("TEXT", options->words, "The notice, one line; pipe colour codes such as |12 colour it")
      ->required();
  cmd->footer(
      "The caller sees it at once when they are at the main menu, else when they come back to it.\n"
      "Exit status: 0 when sent, 1 when the node is not there or nobody is on it, 2 for an error.");
  cmd->callback([options, node, all, &status] {
    if (node->count() == 0 && all->count() == 0) throw CommandError("say which node with --node N, or --all");
    status = send(*options);
  });
}
