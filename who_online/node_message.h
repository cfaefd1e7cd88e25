// The message dialogue: a signed one-line message to the caller on another node.
#pragma once

#include <cstddef>

#include "host/host_data.h"

namespace who_online {

inline constexpr std::size_t kNoticeSize = 140;

// The signed notice line: "|15<alias or name> |07(node <n>)|08: |07<message>".
// False when it does not fit: a notice is never sent cut short.
bool format_node_notice(char (&notice)[kNoticeSize], const UserRecord& sender, int sender_node, const char* message);
// The same line from someone on no node, their place named in its stead:
// "|15<sender> |07(<place>)|08: |07<message>".
bool format_signed_notice(char (&notice)[kNoticeSize], const char* sender, const char* place, const char* message);

// Asks for a node and a message and leaves the message in that node's
// notices. Every way out returns to the viewer.
void send_node_message();

}  // namespace who_online
