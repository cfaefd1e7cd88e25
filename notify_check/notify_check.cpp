#include "notify_check/notify_check.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/node_files.h"
#include "common/pipe_colour.h"
#include "common/user_messages.h"
#include "host/host_binding.h"
#include "host/user_base.h"

namespace notify_check {
namespace {

constexpr std::size_t kActivityJoinSize = 200;
constexpr std::size_t kActivityShownLength = kActivitySize - 1;

// Splits the next line off contents from pos, ending after a '\n', at 119
// bytes or at the end of the data. The line comes back as a C string: a NUL
// byte inside it ends it there.
void next_line(const std::string& contents, std::size_t& pos, char (&line)[kNoticeLineSize]) {
  std::size_t length = 0;
  while (pos < contents.size() && length < kNoticeLineSize - 1) {
    const char c = contents[pos++];
    line[length++] = c;
    if (c == '\n') break;
  }
  line[length] = '\0';
}

void strip_line_end(char* line) {
  std::size_t length = std::strlen(line);
  while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) --length;
  line[length] = '\0';
}

// Joins the parameters into out (kActivityJoinSize bytes), leaving off the
// word that would bring the text too close to the buffer's end.
void join_words(int argc, char** argv, char (&out)[kActivityJoinSize]) {
  std::size_t length = 0;
  out[0] = '\0';
  for (int i = 1; i < argc; ++i) {
    const std::size_t word = std::strlen(argv[i]);
    if (length + word + 2 >= kActivityJoinSize) break;
    if (i > 1) out[length++] = ' ';
    std::memcpy(out + length, argv[i], word);
    length += word;
    out[length] = '\0';
  }
}

// Quotes and underscores become spaces, leading spaces go, the text is cut to
// what an activity file holds, and trailing spaces go.
void tidy_activity(char (&text)[kActivityJoinSize]) {
  for (char* p = text; *p != '\0'; ++p) {
    if (*p == '"' || *p == '_') *p = ' ';
  }
  std::size_t start = 0;
  while (text[start] == ' ') ++start;
  std::size_t length = std::strlen(text + start);
  std::memmove(text, text + start, length + 1);
  if (length > kActivityShownLength) length = kActivityShownLength;
  while (length > 0 && text[length - 1] == ' ') --length;
  text[length] = '\0';
}

// The messages among the notices go to the caller's history, to be read
// again later; logoff announcements do not. A user the user base does not
// know, or a store that cannot be used, keeps nothing: the notices are
// still shown.
void keep_in_history(const std::string& contents) {
  const HostData& data = host_data();
  PathBuffer users;
  if (!system_file_name(users, kUserBaseName)) return;
  const std::vector<StoredMessage> messages =
      messages_in_notices(contents, users, static_cast<std::int64_t>(std::time(nullptr)));
  if (messages.empty()) return;
  const char* name = data.current_user.name;
  const std::int32_t record = find_user_by_name(users, name);
  if (record == 0) return;
  StoreChange change;
  StoreProblem problem;
  add_history_messages(data.system_path, record, name, messages, change, problem);
}

}  // namespace

void show_notifications() {
  // The notices are taken (read, and the file deleted, under the lock every
  // appender also takes) before any is shown: a line appended while the
  // caller reads is then kept for the next run instead of deleted unseen.
  std::string contents;
  if (!take_notices(host_data().node_number, contents)) return;
  keep_in_history(contents);

  int shown = 0;
  char line[kNoticeLineSize];
  for (std::size_t pos = 0; pos < contents.size();) {
    next_line(contents, pos, line);
    strip_line_end(line);
    if (line[0] == '\0') continue;
    if (shown == 0) print_pipe("\n");
    ++shown;
    print_pipe("\n |12[|04\xFE|12] |07");
    print_pipe(line);
  }

  if (shown > 0) {
    print_pipe("\n\n                                |07[ |04PRESS ENTER|07 ]");
    host().wait_key_of("\r");
    print_pipe("|07\n");
  }
}

int main(int argc, char** argv) {
  show_notifications();
  char text[kActivityJoinSize];
  join_words(argc, argv, text);
  tidy_activity(text);
  write_activity(text);
  return 0;
}

}  // namespace notify_check
