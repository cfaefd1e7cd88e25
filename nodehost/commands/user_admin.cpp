#include "nodehost/commands/user_admin.h"

#include "host/user_base.h"
#include "nodehost/commands/cli_text.h"
#include "nodehost/system/user_store.h"

bool is_sysop_account(const System& system, std::string_view name) {
  return user_names_match(name, system.settings.sysop_name);
}

void refuse_sysop_account(const System& system, std::string_view name, const char* doing) {
  if (!is_sysop_account(system, name)) return;
  throw CommandError(cp437_for_terminal(std::string(name)) + " is the sysop's account, which cannot be " + doing +
                     " (the sysop must always be able to log in)");
}

std::string lock_account(const System& system, const std::string& name, const std::string& reason) {
  refuse_sysop_account(system, name, "locked");
  if (reason.size() > sizeof(UserRecord::lock_reason) - 1) {
    throw CommandError("the reason is " + std::to_string(reason.size()) + " characters long; at most " +
                       std::to_string(sizeof(UserRecord::lock_reason) - 1) + " fit");
  }
  const std::string base = user_base_path(system.path);
  std::string held;
  bool found = false;
  try {
    found = update_user(base, name, [&](UserRecord& record) {
      record.host_flags |= kHostFlagLocked;
      set_text_field(record.lock_reason, reason);
      held = record.name;
    });
  } catch (const UserStoreError& error) {
    throw CommandError(error.what());
  }
  if (!found) throw CommandError("no user named " + cp437_for_terminal(name) + " in " + base);
  return held;
}

std::string locked_call_text(const std::string& reason) {
  return reason.empty() ? std::string("Your account has been locked.") : "Your account has been locked: " + reason;
}
