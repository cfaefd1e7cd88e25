#include "nodehost/session/node_session.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/host_context.h"
#include "nodehost/line/caller_line.h"
#include "nodehost/module_launch.h"
#include "nodehost/session/caller_keys.h"
#include "nodehost/session/main_menu.h"

namespace {

constexpr const char* kLogoffModule = "logoff_notice";
constexpr const char* kNoticeModule = "notify_check";

[[noreturn]] void table_failure(const System& system) {
  throw NodeTableError("cannot use the node table " + system.path + kOnlineFileName + ": " + std::strerror(errno));
}

class NodeSession {
 public:
  NodeSession(CallerLine& line, const System& system, const UserRecord& user, const HeldNode& held)
      : line_(line), keys_(line), system_(system), user_(user), held_(held),
        ansi_((user.flags & kUserFlagAnsi) != 0) {}

  SessionEnd run() {
    try {
      const SessionEnd end = serve();
      leave();
      return end;
    } catch (...) {
      leave();
      throw;
    }
  }

 private:
  SessionEnd serve() {
    if (caller_gone()) return SessionEnd::HungUp;
    for (const ModuleCall& call : system_.settings.logon) {
      if (!run_module(call)) return SessionEnd::HungUp;
    }
    const MainMenu& menu = system_.settings.menu;
    // Run each time the menu is shown: the notices other nodes sent
    // meanwhile appear, and they see what this caller is doing.
    const ModuleCall menu_notices{kNoticeModule, activity_words(menu.activity)};
    for (;;) {
      if (!run_module(menu_notices)) return SessionEnd::HungUp;
      line_.write(menu_screen(menu, ansi_));
      const MenuEntry* entry = nullptr;
      while (entry == nullptr) {
        const int key = keys_.next_key();
        if (key == CallerKeys::kLineEnded) return SessionEnd::HungUp;
        entry = menu_entry_for_key(menu, key);
      }
      line_.write(std::string(1, entry->key) + "\r\n");
      if (!entry->run) {
        line_.write("\r\n  Goodbye.\r\n");
        return SessionEnd::Goodbye;
      }
      if (!run_module(*entry->run)) return SessionEnd::HungUp;
    }
  }

  // Keys the caller sent before hanging up are still theirs to use.
  bool caller_gone() const { return line_.hung_up() && !line_.has_input(); }

  // Runs one module for the caller; false when the caller has gone.
  bool run_module(const ModuleCall& call) {
    try {
      const ModuleOutcome outcome = run_module_for_caller(line_, system_, user_, held_.node, call);
      if (outcome.exited && outcome.code == kExitHangUp) return false;
      if (!outcome.exited) {
        std::fprintf(stderr, "nodehost: node %d: %s ended by signal %d\n", held_.node, call.module.c_str(),
                     outcome.code);
      }
    } catch (const ModuleStartError& error) {
      // The caller goes on with the menu; the sysop learns why.
      std::fprintf(stderr, "nodehost: node %d: %s\n", held_.node, error.what());
    }
    return !caller_gone();
  }

  // The other nodes are told, then the node is free. Once, on every way out.
  void leave() {
    if (left_) return;
    left_ = true;
    try {
      run_module_for_caller(line_, system_, user_, held_.node, ModuleCall{kLogoffModule, {}});
    } catch (const ModuleStartError& error) {
      std::fprintf(stderr, "nodehost: node %d: %s\n", held_.node, error.what());
    }
    if (!release_node(system_.path, held_.node, held_.claim)) {
      std::fprintf(stderr, "nodehost: node %d: could not clear its record in %s%s: %s\n", held_.node,
                   system_.path.c_str(), kOnlineFileName, std::strerror(errno));
    }
  }

  CallerLine& line_;
  CallerKeys keys_;
  const System& system_;
  const UserRecord& user_;
  HeldNode held_;
  bool ansi_;
  bool left_ = false;
};

}  // namespace

bool node_free_now(const System& system, int wanted) {
  const int node = free_node(system.path, system.settings.node_count, wanted);
  if (node == kClaimFailed) table_failure(system);
  return node > 0;
}

std::optional<HeldNode> take_node(const System& system, const UserRecord& user, int wanted) {
  HeldNode held;
  held.node = claim_node(system.path, system.settings.node_count, wanted, user.name, user.location, held.claim);
  if (held.node == kClaimFailed) table_failure(system);
  if (held.node == 0) return std::nullopt;
  return held;
}

SessionEnd run_session(CallerLine& line, const System& system, const UserRecord& user, const HeldNode& held) {
  return NodeSession(line, system, user, held).run();
}

std::string busy_text(int wanted) {
  return wanted == 0 ? std::string(kAllNodesBusy) : "Node " + std::to_string(wanted) + " is busy.";
}

int serve_caller(CallerLine& line, const System& system, const UserRecord& user, int wanted) {
  const std::optional<HeldNode> held = take_node(system, user, wanted);
  if (!held) {
    line.write("\r\n" + busy_text(wanted) + "\r\n");
    return kExitNoEntry;
  }
  return run_session(line, system, user, *held) == SessionEnd::Goodbye ? kExitLoggedOff : kExitHangUp;
}
