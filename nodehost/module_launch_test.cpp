/*
 * Checks that the host data built for a module carries the caller's record, the node number and
 * the system's settings across, with the password hash blanked.
 */
#include "nodehost/module_launch.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/system_dir.h"

namespace {

TEST(HostDataForAModule, CarriesTheCallerButNotTheirPasswordHash) {
  SystemDir dir;
  System system;
  system.path = dir.path();
  system.settings.sysop_name = "Sam Sysop";
  system.settings.node_count = 4;
  system.settings.text_path = dir.path() + "TEXT/";

  UserRecord user{};
  std::strcpy(user.name, "Ann Smith");
  // Set to something, since a record left zeroed would pass the check below even if nothing had
  // been cleared.
  std::strcpy(user.password_hash, "$argon2id$v=19$m=65536,t=2,p=1$c2FsdA$aGFzaA");
  user.flags = kUserFlagAnsi;

  const HostData data = make_host_data(system, user, 3);
  EXPECT_STREQ(data.current_user.name, "Ann Smith");
  EXPECT_EQ(data.current_user.flags, kUserFlagAnsi);
  EXPECT_EQ(data.current_user.password_hash[0], '\0');
  EXPECT_EQ(data.node_number, 3);
  EXPECT_EQ(std::string(data.system_path), dir.path());
  EXPECT_EQ(data.config.node_count, 4);
  EXPECT_STREQ(data.config.sysop_name, "Sam Sysop");
}

}  // namespace
