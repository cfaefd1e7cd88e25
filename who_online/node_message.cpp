#include "who_online/node_message.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "common/node_files.h"
#include "common/notice_delivery.h"
#include "common/pipe_colour.h"
#include "common/user_messages.h"
#include "host/host_binding.h"
#include "who_online/screen_state.h"

namespace who_online {

namespace {

// As many digits as the board's last node has: two up to 99 nodes, three
// for 100 to 999, so that every node can be named.
constexpr int kMaxNodeDigits = 3;
int node_digits(int node_count) { return node_count > 99 ? 3 : 2; }
constexpr int kMessageLength = 60;

int leading_number(const char* text) {
  int value = 0;
  for (const char* p = text; *p >= '0' && *p <= '9'; ++p) value = value * 10 + (*p - '0');
  return value;
}

bool online_file_readable() {
  PathBuffer path;
  return system_file_name(path, kOnlineFileName) && ::access(path, R_OK) == 0;
}

// To the caller who was on the node when the message was typed: into the
// node's notices while they are still on it, else into their own store for
// their next login, since they were the one it was written to.
bool deliver_node_message(int target, const OnlineRecord& seen, const char* notice, const char* message) {
  const HostData& data = host_data();
  switch (append_notice_for(data.system_path, target, seen, notice)) {
    case NoticeAppend::Appended: return true;
    case NoticeAppend::Failed: return false;
    case NoticeAppend::ChangedHands: break;
  }
  StoredMessage stored;
  stored.time = static_cast<std::int64_t>(std::time(nullptr));
  stored.from = MessageFrom::User;
  stored.node = data.node_number;
  stored.name = data.current_user.name;
  stored.alias = data.current_user.alias;
  stored.text = message;
  StoreChange change;
  StoreProblem problem;
  return deliver_to_user_store(data.system_path, seen.name, stored, change, problem);
}

}  // namespace

void send_node_message() {
  const HostData& data = host_data();
  HostServices& services = host();

  goto_prompt_line();
  print_pipe("  |12[|04\xFE|12] |08Send to node: |15");
  const int digit_count = node_digits(data.config.node_count);
  char digits[kMaxNodeDigits + 1] = {};
  services.input_line(digits, digit_count, kInputDigits);
  digits[digit_count] = '\0';
  const int target = leading_number(digits);
  if (target < 1 || target > data.config.node_count || target == data.node_number) return;

  OnlineRecord record;
  // A node past the end of the table is free; no table at all is no answer.
  if (!read_online_record(target, record) && !online_file_readable()) return;
  if (record.name[0] == '\0') {
    print_pipe("  |12Nobody is on that node.");
    services.pause_ms(1500);
    return;
  }

  goto_prompt_line();
  print_pipe("  |12[|04\xFE|12] |08Message: |07");
  char message[kMessageLength + 1] = {};
  services.input_line(message, kMessageLength, kInputText);
  message[kMessageLength] = '\0';
  if (message[0] == '\0') return;

  char notice[kNoticeSize];
  if (!format_node_notice(notice, data.current_user, data.node_number, message)) return;
  if (!deliver_node_message(target, record, notice, message)) return;

  goto_prompt_line();
  print_pipe("  |07Message sent.");
  services.pause_ms(1200);
}

}  // namespace who_online
