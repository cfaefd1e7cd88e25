// nodehost: the host that runs the who's-online modules for callers.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstring>
#include <exception>

#include "nodehost/commands/commands.h"

namespace {
constexpr int kUsageStatus = 2;

void add_user_commands(CLI::App& app, int& status) {
  add_user_command(app, status);
  add_user_passwd_command(*app.get_subcommand("user"), status);
}

struct Command {
  const char* name;
  void (*add)(CLI::App& app, int& status);
};

// In the order --help lists them.
constexpr Command kCommands[] = {
    {"init", add_init_command},   {"user", add_user_commands},   {"run", add_run_command},
    {"demo", add_demo_command},   {"login", add_login_command},  {"who", add_who_command},
    {"send", add_send_command},   {"doing", add_doing_command},  {"kick", add_kick_command},
    {"callers", add_callers_command}, {"check", add_check_command},
};

// A login is one start of nodehost per caller, and building every command's
// options costs it more than parsing its own: only the command named first
// is built, every one when the first argument names none (help, --version,
// a mistyped name).
void add_commands(CLI::App& app, int& status, const char* first) {
  for (const Command& command : kCommands) {
    if (first != nullptr && std::strcmp(first, command.name) == 0) {
      command.add(app, status);
      return;
    }
  }
  for (const Command& command : kCommands) command.add(app, status);
}
}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"nodehost: runs the nodelink modules for callers on the nodes of a BBS system", "nodehost"};
  app.set_version_flag("--version", "nodehost " NODELINK_VERSION);
  app.require_subcommand(1);
  int status = 0;
  add_commands(app, status, argc > 1 ? argv[1] : nullptr);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    const int code = app.exit(error);
    return code == 0 ? 0 : kUsageStatus;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "nodehost: %s\n", error.what());
    return kUsageStatus;
  }
  return status;
}
