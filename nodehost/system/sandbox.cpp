#include "nodehost/system/sandbox.h"

#include "nodehost/system/program_entry.h"

namespace {

// Read only, where the machine keeps what programs run with. Missing ones
// are left out (--ro-bind-try).
constexpr const char* kSystemTrees[] = {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/etc"};

std::string without_slash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Whether inner is outer or lies under it.
bool within(const std::string& inner, const std::string& outer) {
  return inner == outer || (inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
                            (outer == "/" || inner[outer.size()] == '/'));
}

}  // namespace

std::vector<std::string> sandbox_argv(const SandboxPlan& plan) {
  std::vector<std::string> argv = {kBubblewrapPath, "--die-with-parent", "--unshare-all"};
  if (plan.network) argv.push_back("--share-net");
  for (const char* tree : kSystemTrees) argv.insert(argv.end(), {"--ro-bind-try", tree, tree});
  argv.insert(argv.end(), {"--dev", "/dev", "--proc", "/proc", "--tmpfs", "/tmp"});

  // The program's own directory, read only, so that it finds its data; the
  // system directory is hidden under an empty one whichever holds the other.
  const std::string program_dir = without_slash(plan.program.substr(0, plan.program.rfind('/') + 1));
  const std::string system_dir = without_slash(plan.system_directory);
  const std::vector<std::string> show_program = {"--ro-bind", program_dir, program_dir};
  const std::vector<std::string> hide_system = {"--tmpfs", system_dir};
  if (within(system_dir, program_dir)) {
    argv.insert(argv.end(), show_program.begin(), show_program.end());
    argv.insert(argv.end(), hide_system.begin(), hide_system.end());
  } else {
    argv.insert(argv.end(), hide_system.begin(), hide_system.end());
    argv.insert(argv.end(), show_program.begin(), show_program.end());
  }
  const std::string run_dir = without_slash(plan.run_directory);
  argv.insert(argv.end(), {"--bind", run_dir, run_dir, "--chdir", run_dir, "--", plan.program});
  argv.insert(argv.end(), plan.args.begin(), plan.args.end());
  return argv;
}

std::string sandbox_problem() {
  const std::string problem = program_path_problem(kBubblewrapPath);
  if (problem.empty()) return {};
  return "sandbox = true needs bubblewrap (Debian's bubblewrap package): " + problem;
}
