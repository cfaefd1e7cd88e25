#include "nodehost/notices/notice_keeping.h"

#include <cstring>
#include <string>
#include <vector>

#include "common/user_messages.h"
#include "host/user_base.h"
#include "nodehost/system/event_log.h"
#include "nodehost/notices/message_log.h"
#include "nodehost/system/system_config.h"

namespace {

// The board's log as nodehost.toml sets it; the default file when the
// configuration cannot be read (what was kept still goes somewhere).
LogSettings board_log(std::string_view system_path) {
  try {
    return open_system(std::string(system_path)).settings.log;
  } catch (...) {
    return LogSettings{LogTo::File, std::string(system_path) + kDefaultLogName};
  }
}

}  // namespace

void keep_waiting_notices(std::string_view system_path, int node, const OnlineRecord& leaving) {
  if (leaving.name[0] == '\0') return;
  const std::string recipient(leaving.name, ::strnlen(leaving.name, sizeof leaving.name));
  const std::string notify = std::string(system_path) + kNotifyPrefix + "." + std::to_string(node);
  const std::string user_base = std::string(system_path) + kUserBaseName;
  std::string contents;
  take_notices_at(notify.c_str(), contents, [&](const std::string& bytes, std::int64_t changed) {
    try {
      const std::vector<StoredMessage> messages = messages_in_notices(bytes, user_base.c_str(), changed);
      if (messages.empty()) return;
      const LogSettings log = board_log(system_path);
      const std::string where = "left on node " + std::to_string(node);
      StoreChange change;
      StoreProblem problem;
      const std::int32_t record = find_user_by_name(user_base.c_str(), recipient);
      const bool kept = record != 0 &&
                        add_waiting_messages(system_path, record, recipient, messages, change, problem);
      if (record == 0) {
        const std::string unreadable = user_base_unreadable(user_base.c_str());
        problem = {user_base, unreadable.empty() ? "no user named " + recipient : "cannot be read: " + unreadable};
      }
      for (const StoredMessage& message : messages) {
        log_message_event(log, kept ? "kept" : "refused", message_sender_logged(message), recipient,
                          kept ? where : where + ": " + problem.text());
      }
      log_dropped_messages(log, recipient, change);
    } catch (...) {
      // In a sweep or a logoff, with the node changing hands: nothing may stop it.
    }
  });
}
