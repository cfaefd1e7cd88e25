// Built programs that another Unix user can run. A test that runs one as
// another user (a board's owner, a member of its group) cannot run it from
// the build tree when the checkout is closed to them (root's clone under
// /root is 0700), so it runs copies in a directory anyone may enter.
#pragma once

#include <string>
#include <vector>

class ProgramsForAnyone {
 public:
  // Copies program and the named programs beside it (modules are looked for
  // beside nodehost). Throws std::runtime_error when it cannot.
  ProgramsForAnyone(const std::string& program, const std::vector<std::string>& beside = {});
  ~ProgramsForAnyone();
  ProgramsForAnyone(const ProgramsForAnyone&) = delete;
  ProgramsForAnyone& operator=(const ProgramsForAnyone&) = delete;

  // The copy of program.
  const std::string& program() const { return program_; }

 private:
  std::string directory_;
  std::string program_;
};
