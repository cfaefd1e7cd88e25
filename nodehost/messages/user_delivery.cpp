#include "nodehost/messages/user_delivery.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/node_file_access.h"
#include "common/notice_delivery.h"
#include "host/user_base.h"
#include "nodehost/nodes/node_claim.h"
#include "nodehost/notices/message_log.h"
#include "nodehost/system/event_log.h"

namespace {

// Through the one reader of the table, which reads a stale handle (the
// file replaced by another machine) again from a fresh open.
std::vector<OnlineRecord> read_table(const System& system) {
  const int count = system.settings.node_count;
  std::vector<OnlineRecord> records(static_cast<std::size_t>(count > 0 ? count : 0));
  read_online_records(SystemDirectory{system.path}, records.data(), count);
  return records;
}

// The first live record of name's, 0 when none.
int find_on_table(const System& system, const std::vector<OnlineRecord>& records, const std::string& name) {
  for (std::size_t i = 0; i < records.size(); ++i) {
    const int node = static_cast<int>(i) + 1;
    if (records[i].name[0] == '\0' || !user_names_match(records[i].name, name)) continue;
    const NodeState state = node_state(system.path, node, records[i]);
    if (state == NodeState::Taken || state == NodeState::Foreign) return node;
  }
  return 0;
}

}  // namespace

int node_of_user(const System& system, const std::string& name) {
  return find_on_table(system, read_table(system), name);
}

UserDelivery deliver_to_user(const System& system, const std::string& recipient, const std::string& notice,
                             const StoredMessage& message, bool to_store_only) {
  const LogSettings& log = system.settings.log;
  const std::string sender = message_sender_logged(message);
  UserDelivery result;
  bool late = false;
  try {
    if (!to_store_only) {
      const std::vector<OnlineRecord> records = read_table(system);
      const int node = find_on_table(system, records, recipient);
      if (node != 0) {
        switch (append_notice_for(system.path, node, records[static_cast<std::size_t>(node - 1)], notice.c_str())) {
          case NoticeAppend::Appended:
            result.kind = UserDeliveryKind::OnNode;
            result.node = node;
            return result;
          case NoticeAppend::ChangedHands:
            late = true;  // they left meanwhile: the store has it for them
            break;
          case NoticeAppend::Failed:
            // The node's file would not take it; the store still may.
            log_file_unusable(log, system.path + kNotifyPrefix + "." + std::to_string(node), std::strerror(errno));
            break;
        }
      }
    }
    StoreChange change;
    StoreProblem problem;
    if (deliver_to_user_store(system.path, recipient, message, change, problem)) {
      result.kind = UserDeliveryKind::Waiting;
      log_message_event(log, late ? "delivered late" : "waiting", sender, recipient, "in their store");
      log_dropped_messages(log, recipient, change);
      return result;
    }
    result.problem = problem.text();
  } catch (const std::exception& error) {
    result.problem = error.what();
  }
  result.kind = UserDeliveryKind::Failed;
  log_message_event(log, "refused", sender, recipient, result.problem);
  return result;
}

std::optional<std::size_t> messages_waiting_for(const System& system, const std::string& name, StoreProblem& problem) {
  const std::string base = system.path + kUserBaseName;
  const std::int32_t record = find_user_by_name(base.c_str(), name);
  if (record == 0) {
    const std::string unreadable = user_base_unreadable(base.c_str());
    if (unreadable.empty()) return 0;
    problem = {base, "cannot be read: " + unreadable};
    return std::nullopt;
  }
  MessageStore store;
  if (!read_message_store(system.path, record, name, store, problem)) return std::nullopt;
  return store.waiting.size();
}
