#include "nodehost/module_launch.h"
#include "host/host_data.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "host/host_context.h"
#include "host/user_base.h"
#include "nodehost/user_store.h"

namespace {

std::string own_directory() {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) throw ModuleStartError(std::string("cannot find nodehost's own directory: ") + std::strerror(errno));
  std::string path(self, static_cast<std::size_t>(n));
  return path.substr(0, path.rfind('/') + 1);
}

bool is_program(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::vector<std::string> module_directories() {
  const std::string own = own_directory();
  // Installed, the modules live in their own directory under the prefix
  // (found from nodehost's place, so any prefix works); in the build tree
  // they are beside nodehost.
  return {own + NODELINK_MODULE_DIR_FROM_BIN "/", own};
}

std::string find_module_program(const std::string& name) {
  if (!is_module_name(name)) throw ModuleStartError("'" + name + "' is not a module name");
  const std::vector<std::string> dirs = module_directories();
  for (const std::string& dir : dirs) {
    if (is_program(dir + name)) return dir + name;
  }
  throw ModuleStartError("no module named " + name + " (looked in " + dirs[0] + " and " + dirs[1] + ")");
}

HostData make_host_data(const System& system, const UserRecord& user, int node) {
  HostData data{};
  data.current_user = user;
  // No module needs the password hash; it does not travel with the caller's data.
  std::memset(data.current_user.password_hash, 0, sizeof data.current_user.password_hash);
  data.user_count = count_user_records(user_base_path(system.path).c_str());
  data.node_number = static_cast<std::uint16_t>(node);
  set_text_field(data.system_path, system.path);
  data.config = make_system_config(system.settings);
  seal_text_fields(data);
  return data;
}

ContextFile::ContextFile(const HostData& data, int node) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/nodelink-node" +
                        std::to_string(node) + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw ModuleStartError("cannot make a private directory for the host data: " + std::string(std::strerror(errno)));
  }
  dir_ = pattern;
  path_ = dir_ + "/context";
  HostContext context{};
  std::memcpy(context.magic, kContextMagic, sizeof kContextMagic);
  context.data = data;
  if (!write_host_context(path_.c_str(), context)) {
    ::rmdir(dir_.c_str());
    throw ModuleStartError("cannot write the host data to " + path_);
  }
}

ContextFile::~ContextFile() {
  ::unlink(path_.c_str());
  ::rmdir(dir_.c_str());
}

ModuleOutcome run_module_for_caller(CallerLine& line, const System& system, const UserRecord& user, int node,
                                    const ModuleCall& call, const IdleLimit& idle, const ModuleStop* stop) {
  ModuleLaunch launch;
  launch.program = find_module_program(call.module);
  launch.name = call.module;
  launch.params = call.params;
  const ContextFile context(make_host_data(system, user, node), node);
  launch.env.push_back(std::string(kContextEnvVar) + "=" + context.path());
  return run_module(line, launch, idle, stop);
}
