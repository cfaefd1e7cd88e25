/*
 * Copies a program and its named neighbours into a fresh temporary directory, opens that directory
 * and the copies to all users, and removes them when the object goes.
 */
#include "tests/support/programs_for_anyone.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;

ProgramsForAnyone::ProgramsForAnyone(const std::string& program, const std::vector<std::string>& beside) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/nodelink-programs-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern + " failed");
  directory_ = pattern + "/";
  const fs::path source(program);
  std::vector<fs::path> sources = {source};
  // Neighbours are looked up in program's own directory.
  for (const std::string& name : beside) sources.push_back(source.parent_path() / name);
  try {
    // mkdtemp creates the directory with mode 0700; 0755 lets others enter it and find the copies.
    fs::permissions(directory_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    for (const fs::path& from : sources) {
      const fs::path to = directory_ + from.filename().string();
      fs::copy_file(from, to);
      ::chmod(to.c_str(), 0755);
    }
  } catch (const fs::filesystem_error& error) {
    // A constructor that throws gets no destructor call, so the half-filled directory is removed
    // here.
    std::error_code ignored;
    fs::remove_all(directory_, ignored);
    throw std::runtime_error(std::string("copying programs for other users: ") + error.what());
  }
  program_ = directory_ + source.filename().string();
}

ProgramsForAnyone::~ProgramsForAnyone() {
  std::error_code ignored;
  fs::remove_all(directory_, ignored);
}
