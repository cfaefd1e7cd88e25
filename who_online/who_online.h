// The who's-online viewer: header, node list redrawn while the caller
// watches, and messages to other nodes.
#pragma once

#include <cstdint>

namespace who_online {

// Set from the parameters at the start of each run.
extern std::int16_t refresh;  // seconds between redraws; 0 = none
extern bool use_alias;

// Parameters: a number sets the refresh seconds, "/N..." turns aliases off.
// Returns 0.
int main(int argc, char** argv);

}  // namespace who_online
