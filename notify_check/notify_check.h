// The notification module: shows the caller the notices other nodes left for
// this node, deletes them, and records what the caller is doing now.
#pragma once

#include "common/signed_notice.h"

namespace notify_check {

// Shows this node's waiting notices, one per line, and waits for Enter when
// there were any. The NOTIFY file is gone afterwards.
void show_notifications();

// The module's entry: argv[1..argc-1] are the words of the activity text.
// Always returns 0.
int main(int argc, char** argv);

}  // namespace notify_check
