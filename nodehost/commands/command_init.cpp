// nodehost init: makes a new system directory.
#include <CLI/CLI.hpp>

#include <cstdio>

#include "nodehost/cli_text.h"
#include "nodehost/commands/commands.h"
#include "nodehost/system_config.h"
#include "nodehost/system_setup.h"

namespace {
struct InitOptions {
  std::string dir;
  int nodes = 0;
  std::string sysop;
  bool hide_sysop = false;
  std::string text_path;
};
}  // namespace

void add_init_command(CLI::App& app, int& status) {
  auto options = std::make_shared<InitOptions>();
  CLI::App* init = app.add_subcommand("init", "Make a new system directory, with the sysop's account");
  init->add_option("DIR", options->dir, "The system directory (made when missing)")->required();
  init->add_option("--nodes", options->nodes, "Number of nodes, 1 to " + std::to_string(kMaxNodes))->required();
  init->add_option("--sysop", options->sysop,
                    "The sysop's name; their account has no password until `nodehost user passwd` sets one")
      ->required();
  init->add_flag("--hide-sysop", options->hide_sysop, "Keep the sysop out of node lists and logoff notices");
  init->add_option("--text-path", options->text_path, "Default text directory instead of DIR/TEXT/");
  init->callback([options, &status] {
    NewSystem system;
    system.node_count = options->nodes;
    system.sysop_name = argument_to_cp437(options->sysop, "the sysop's name");
    system.hide_sysop = options->hide_sysop;
    system.sysop_account = true;
    if (!options->text_path.empty()) system.text_path = options->text_path;
    create_system(options->dir, system);
    const std::string path = system_path_of(options->dir);
    std::printf("Made a system of %d node%s in %s, with an account for %s (no password yet).\n"
                "Add users with: nodehost user add %s --name NAME\n",
                system.node_count, system.node_count == 1 ? "" : "s", path.c_str(), options->sysop.c_str(),
                options->dir.c_str());
    status = 0;
  });
}
