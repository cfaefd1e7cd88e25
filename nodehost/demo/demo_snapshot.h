// A still picture of the demo for screenshots: every simulated caller on its
// node with its first activity, and the demo caller on the first free node,
// without any process staying behind. The records then name this process,
// so the next login on those nodes finds them free.
#pragma once

#include "nodehost/demo/demo_system.h"

// Returns the demo caller's node; 0 when no node was free.
int place_demo_snapshot(const DemoSystem& demo);
