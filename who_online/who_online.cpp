#include "who_online/who_online.h"

#include <string>

#include "common/node_files.h"
#include "common/pipe_colour.h"
#include "host/host_binding.h"
#include "who_online/node_list.h"
#include "who_online/node_message.h"
#include "who_online/screen_file.h"
#include "who_online/screen_state.h"

namespace who_online {

std::int16_t refresh = 5;
bool use_alias = true;

namespace {

constexpr std::int16_t kBuiltInListRow = 6;
constexpr int kInt16Max = 32767;

// Leading decimal digits, saturated at 32767 however many there are.
std::int16_t seconds_value(const char* text) {
  int value = 0;
  for (const char* p = text; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    if (value > kInt16Max) value = kInt16Max;
  }
  return static_cast<std::int16_t>(value);
}

void read_parameters(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* parameter = argv[i];
    if (parameter == nullptr) continue;
    if (parameter[0] >= '0' && parameter[0] <= '9') {
      refresh = seconds_value(parameter);
    } else if (parameter[0] == '/' && (parameter[1] == 'N' || parameter[1] == 'n')) {
      use_alias = false;
    }
  }
}

void reset_state() {
  ansi_mode = false;
  list_row = 0;
  prompt_row = 0;
  refresh = 5;
  use_alias = true;
}

void show_built_in_header() {
  print_pipe("\n  |15Who's Online\n\n  |07Node  User                       Location         Doing\n  |08");
  host().put_string(std::string(75, '-').c_str());
  print_pipe("|07\n");
}

void show_separator() {
  print_pipe("|08 ");
  host().put_string(std::string(77, ansi_mode ? '\xC4' : '-').c_str());
  print_pipe("\n");
}

bool positioned() { return ansi_mode && list_row > 0; }

int wait_for_key() {
  if (prompt_row == 0 || refresh <= 0) return host().wait_key();
  int key = wait_key_timeout(refresh);
  while (key == 0) {
    list_nodes(use_alias);
    key = wait_key_timeout(refresh);
  }
  return key;
}

}  // namespace

int main(int argc, char** argv) {
  reset_state();
  read_parameters(argc, argv);
  ansi_mode = (host_data().current_user.flags & kUserFlagAnsi) != 0;
  write_activity("Checking who's online");

  host().put_string("\x0c");
  const std::int16_t lines = show_screen_file();
  if (lines >= 0) {
    list_row = lines;  // the list starts on the row of the file's last line feed
  } else {
    show_built_in_header();
    list_row = kBuiltInListRow;
  }
  if (!ansi_mode) list_row = 0;
  if (positioned()) host().move_cursor(1, list_row);
  list_nodes(use_alias);
  show_separator();

  // Rows past what a 16-bit row can say are clamped rather than wrapped round.
  const int footer_row = list_row + host_data().config.node_count + 1;
  prompt_row = positioned() ? static_cast<std::int16_t>(footer_row < kInt16Max ? footer_row : kInt16Max) : 0;

  for (;;) {
    show_footer();
    const int key = wait_for_key();
    if (key != 'M' && key != 'm') break;
    send_node_message();
    if (prompt_row == 0) host().put_string("\n");
    list_nodes(use_alias);
  }
  print_pipe("|07\n");
  return 0;
}

}  // namespace who_online
