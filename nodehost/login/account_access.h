// Whether an account may log in now, whatever its password: a locked one,
// or one that waits for the sysop's approval, may not.
#pragma once

#include <optional>
#include <string>

#include "host/host_data.h"

struct AccountRefusal {
  std::string caller_text;  // CP437, told to the caller
  std::string log_reason;   // CP437, for the event log
};

inline constexpr const char* kAwaitingApprovalText =
    "Your account waits for the sysop's approval. Please call again later.";

// Nothing when the account may log in.
std::optional<AccountRefusal> account_refusal(const UserRecord& user);
