// The last step of the demo: the demo caller logged in on a free node of
// the system, on this terminal, as `nodehost login DIR --user NAME` does.
#pragma once

#include <string>

// Serves the caller until they leave; returns what `nodehost login` would
// exit with (0 after goodbye or a hang-up, 1 when every node is busy).
int log_in_demo_caller(const std::string& dir, const std::string& name);
