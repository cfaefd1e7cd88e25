// A message to a user rather than to a node: it reaches them on the node
// they are on, or waits in their store for their next login.
#pragma once

#include <optional>
#include <string>

#include "common/user_messages.h"
#include "nodehost/system/system_config.h"

enum class UserDeliveryKind {
  OnNode,   // in the NOTIFY file of the node they are on
  Waiting,  // in their store
  Failed,   // neither: problem says why (logged as refused)
};

struct UserDelivery {
  UserDeliveryKind kind = UserDeliveryKind::Failed;
  int node = 0;         // with OnNode
  std::string problem;  // with Failed
};

// To the user whose account name is recipient: notice (the NOTIFY line) on
// the first node a live session of theirs holds, else message into their
// store. to_store_only keeps it off every node (the sysop out of sight, a
// reply to the sysop). Every delivery but one straight to a node is logged,
// and so are the waiting messages a full store drops. Never throws.
UserDelivery deliver_to_user(const System& system, const std::string& recipient, const std::string& notice,
                             const StoredMessage& message, bool to_store_only);

// The node a live session of the user named holds (the first), 0 for none.
int node_of_user(const System& system, const std::string& name);

// How many messages wait in the store of the user named; nothing, with
// problem filled, when the store cannot be read (0 for an unknown user).
std::optional<std::size_t> messages_waiting_for(const System& system, const std::string& name, StoreProblem& problem);
