// The notification module: shows the caller the notices other nodes left for
// this node, deletes them, and records what the caller is doing now.
#pragma once

#include <cstddef>

namespace notify_check {

// One notice is read as a C line read into a 120-byte buffer would take it:
// at most 119 bytes, so a longer line goes on as the next notice.
inline constexpr std::size_t kNoticeLineSize = 120;

// Shows this node's waiting notices, one per line, and waits for Enter when
// there were any. The NOTIFY file is gone afterwards.
void show_notifications();

// The module's entry: argv[1..argc-1] are the words of the activity text.
// Always returns 0.
int main(int argc, char** argv);

}  // namespace notify_check
