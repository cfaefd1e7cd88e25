// What the sysop's node commands (send, doing, kick) take from the command
// line: a node of the system and a line of text for callers.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <vector>

#include "nodehost/system/system_config.h"

// Exit status when the node named is not there or has nobody on it.
inline constexpr int kExitNoSuchCaller = 1;

// Why node cannot be used, when it is outside 1..node_count.
std::optional<std::string> unknown_node(const System& system, int node);
// Why node cannot be used, when nobody is on it (or it is unknown).
std::optional<std::string> nobody_on_node(const System& system, int node);

// The words joined by spaces, in CP437. Throws CommandError naming what when
// it is empty, holds a control character (a line feed would make two
// notices, an escape would reach every caller's terminal) or a character
// CP437 lacks. Pipe colour codes are ordinary text.
std::string caller_text(const std::vector<std::string>& words, const std::string& what);

// The check for an option or argument that names a target (a node, a user,
// a session): an empty one names nothing, so it throws CommandError
// ("<what> is empty") while the command line is read, before the command
// does anything, instead of being taken as the option left out.
CLI::Validator names_a_target(const std::string& what);

// Says why on stderr and returns kExitNoSuchCaller.
int refuse(const std::string& why);
