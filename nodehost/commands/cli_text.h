// Text between the command line and the system: arguments and output are in
// the terminal's encoding (UTF-8 when the locale says so), the system's own
// texts are CP437.
#pragma once

#include <stdexcept>
#include <string>

// An error in what the command was given: reported on stderr, exit status 2.
// Its own type because the login passes it on as the sysop's command line
// gone wrong, where any other failure tells the caller the system is down.
struct CommandError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Throws CommandError naming what when the text has no CP437 form.
std::string argument_to_cp437(const std::string& argument, const std::string& what);
std::string cp437_for_terminal(const std::string& cp437);
