#include "nodehost/demo/demo_system.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "host/file_error.h"
#include "nodehost/demo/demo_cast.h"
#include "nodehost/demo/who_screen.h"
#include "nodehost/modules/module_launch.h"
#include "nodehost/system/system_config.h"
#include "nodehost/system/system_setup.h"
#include "nodehost/system/user_store.h"
#include "host/file_io.h"
#include "host/unique_fd.h"

namespace {

// The regulars' first messages come one after another, about half a minute
// apart, and later ones about as often from the whole crowd together.
constexpr std::int64_t kFirstMessageAfter = 10000;
constexpr std::int64_t kFirstMessageSpread = 20000;
constexpr std::int64_t kMessageStagger = 25000;

void write_file(const std::string& path, const std::string& bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) throw FileError("cannot create", path, std::strerror(errno));
  if (!write_all(fd.get(), bytes) || !fd.close()) {
    throw FileError("cannot write", path, std::strerror(errno));
  }
}

void add_person(const std::string& user_base, const DemoPerson& person) {
  NewUser user;
  user.name = person.name;
  user.alias = person.alias;
  user.location = person.location;
  user.ansi = true;
  add_user(user_base, user);
}

}  // namespace

std::string demo_who_screen_path(const std::string& dir) { return open_system(dir).settings.text_path + "WHO.ANS"; }

DemoSystem make_demo_system(const std::string& dir) {
  NewSystem board;
  board.node_count = kDemoNodeCount;
  board.sysop_name = kDemoSysop.name;
  create_system(dir, board);

  const System system = open_system(dir);
  const std::string user_base = user_base_path(system.path);
  add_person(user_base, kDemoSysop);
  for (const DemoRegular& regular : demo_regulars()) add_person(user_base, regular.person);
  for (const DemoPerson& other : demo_other_users()) add_person(user_base, other);
  write_file(system.settings.text_path + "WHO.ANS", make_who_screen(kDemoBoardName, kDemoNodeCount));

  DemoSystem demo;
  demo.path = system.path;
  demo.caller_name = kDemoSysop.name;
  std::int64_t stagger = 0;
  std::uint32_t seed = 1;
  for (const DemoRegular& regular : demo_regulars()) {
    const auto user = find_user(user_base, regular.person.name);
    if (!user) throw ConfigError(std::string("the demo user ") + regular.person.name + " went missing");
    SimulatedCallerSetup setup;
    setup.host = make_host_data(system, user->record, regular.node);
    setup.first_activity = regular.first_activity;
    setup.demo_caller = demo.caller_name;
    setup.pace.first_message_min = kFirstMessageAfter + stagger;
    setup.pace.first_message_max = kFirstMessageAfter + kFirstMessageSpread + stagger;
    setup.seed = seed++;
    stagger += kMessageStagger;
    demo.crowd.push_back(setup);
  }
  return demo;
}
