// What the event log hears of a store's change besides the message itself.
#pragma once

#include <string_view>

#include "common/user_messages.h"
#include "nodehost/system/event_log.h"

// One "dropped" line per waiting message a full store let go of.
void log_dropped_messages(const LogSettings& log, std::string_view recipient, const StoreChange& change);
