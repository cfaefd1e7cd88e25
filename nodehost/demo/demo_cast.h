// Who is on the demo board and what they get up to: the sysop (the demo
// caller), the regulars the simulation puts on nodes, a few users who are
// not on, and the texts the regulars use. All texts are CP437.
#pragma once

#include <span>

struct DemoPerson {
  const char* name;
  const char* alias;  // "" when none
  const char* location;
};

struct DemoRegular {
  DemoPerson person;
  int node;
  const char* first_activity;  // what they are doing when the demo starts
};

inline constexpr const char* kDemoBoardName = "Nightshift BBS";
inline constexpr int kDemoNodeCount = 8;

// The sysop; the demo logs them in.
extern const DemoPerson kDemoSysop;
std::span<const DemoRegular> demo_regulars();
std::span<const DemoPerson> demo_other_users();

// What a regular may be doing, each at most 26 characters.
std::span<const char* const> demo_activities();
// What a regular may say to the demo caller unasked, and in answer to a
// message; each at most 60 characters, as typed in the viewer.
std::span<const char* const> demo_messages();
std::span<const char* const> demo_replies();
