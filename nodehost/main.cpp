// nodehost: the host that runs the who's-online modules for callers.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>

#include "nodehost/commands/commands.h"

namespace {
constexpr int kUsageStatus = 2;
}

int main(int argc, char** argv) {
  CLI::App app{"nodehost: runs the nodelink modules for callers on the nodes of a BBS system", "nodehost"};
  app.set_version_flag("--version", "nodehost " NODELINK_VERSION);
  app.require_subcommand(1);
  int status = 0;
  add_init_command(app, status);
  add_user_command(app, status);
  add_user_passwd_command(*app.get_subcommand("user"), status);
  add_run_command(app, status);
  add_demo_command(app, status);
  add_login_command(app, status);
  add_who_command(app, status);
  add_send_command(app, status);
  add_doing_command(app, status);
  add_kick_command(app, status);
  add_callers_command(app, status);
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
