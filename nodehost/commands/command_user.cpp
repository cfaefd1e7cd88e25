// nodehost user: the system's user base.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/user_messages.h"
#include "nodehost/cli_text.h"
#include "nodehost/commands/commands.h"
#include "nodehost/system_config.h"
#include "nodehost/user_store.h"

namespace {

struct UserOptions {
  std::string dir;
  std::string name;
  std::string alias;
  std::string location;
  std::string language;
  bool ascii = false;
};

void add_user(const UserOptions& options) {
  const System system = open_system(options.dir);
  NewUser user;
  user.name = argument_to_cp437(options.name, "the name");
  user.alias = argument_to_cp437(options.alias, "the alias");
  user.location = argument_to_cp437(options.location, "the location");
  user.language = argument_to_cp437(options.language, "the language");
  user.ansi = !options.ascii;
  try {
    add_user(user_base_path(system.path), user);
  } catch (const UserStoreError& error) {
    throw CommandError(error.what());
  }
  std::printf("Added %s.\n", options.name.c_str());
}

std::string padded(const std::string& cp437, std::size_t width) {
  return cp437_for_terminal(cp437) + std::string(width > cp437.size() ? width - cp437.size() : 0, ' ');
}

void list_users(const std::string& dir) {
  const System system = open_system(dir);
  const std::vector<UserRecord> users = read_users(user_base_path(system.path));
  if (users.empty()) {
    std::printf("No users yet.\n");
    return;
  }
  std::size_t widths[4] = {4, 5, 8, 8};
  for (const auto& user : users) {
    widths[0] = std::max(widths[0], std::strlen(user.name));
    widths[1] = std::max(widths[1], std::strlen(user.alias));
    widths[2] = std::max(widths[2], std::strlen(user.location));
    widths[3] = std::max(widths[3], std::strlen(user.language));
  }
  std::string out = padded("Name", widths[0]) + "  " + padded("Alias", widths[1]) + "  " + padded("Location", widths[2]) +
                    "  " + padded("Language", widths[3]) + "  Terminal  Waiting\n";
  for (std::size_t i = 0; i < users.size(); ++i) {
    const UserRecord& user = users[i];
    // The messages waiting for their next login; "?" for a store that cannot be read.
    MessageStore store;
    StoreProblem problem;
    std::string waiting = "?";
    if (read_message_store(system.path, static_cast<std::int32_t>(i) + 1, user.name, store, problem)) {
      waiting = std::to_string(store.waiting.size());
    } else {
      std::fprintf(stderr, "nodehost: %s\n", problem.text().c_str());
    }
    out += padded(user.name, widths[0]) + "  " + padded(user.alias, widths[1]) + "  " + padded(user.location, widths[2]) +
           "  " + padded(user.language, widths[3]) + "  " +
           padded((user.flags & kUserFlagAnsi) != 0 ? "ANSI" : "ASCII", 8) + "  " + waiting + "\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
}

}  // namespace

void add_user_command(CLI::App& app, int& status) {
  CLI::App* user = app.add_subcommand("user", "Manage the user base");
  user->require_subcommand(1);

  auto added = std::make_shared<UserOptions>();
  CLI::App* add = user->add_subcommand("add", "Add a user");
  add->add_option("DIR", added->dir, "The system directory")->required();
  add->add_option("--name", added->name, "Real name, at most " + std::to_string(kMaxUserName) + " characters")
      ->required();
  add->add_option("--alias", added->alias, "Alias shown instead of the name, at most " + std::to_string(kMaxUserAlias));
  add->add_option("--location", added->location, "Where the user calls from, at most " + std::to_string(kMaxUserLocation));
  add->add_option("--language", added->language, "Language file name, at most " + std::to_string(kMaxUserLanguage));
  add->add_flag("--ascii", added->ascii, "The user's terminal has no ANSI");
  add->callback([added, &status] {
    add_user(*added);
    status = 0;
  });

  auto listed = std::make_shared<std::string>();
  CLI::App* list = user->add_subcommand("list", "List the users");
  list->add_option("DIR", *listed, "The system directory")->required();
  list->callback([listed, &status] {
    list_users(*listed);
    status = 0;
  });
}
