// The message dialogue: a signed one-line message to the caller on another node.
#pragma once

#include "common/signed_notice.h"

namespace who_online {

// Asks for a node and a message and leaves the message in that node's
// notices. Every way out returns to the viewer.
void send_node_message();

}  // namespace who_online
