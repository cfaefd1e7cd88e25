// A still picture of the demo for screenshots: every simulated caller on its
// node with its first activity, and the demo caller on the first free node,
// without any process staying behind. Their owners gone, the records stay
// until a login or a live session sweeps them away.
#pragma once

#include "nodehost/demo/demo_system.h"

// Returns the demo caller's node; 0 when no node was free.
int place_demo_snapshot(const DemoSystem& demo);
