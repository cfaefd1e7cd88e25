#include "who_online/screen_state.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "common/pipe_colour.h"
#include "host/best_effort.h"
#include "host/host_binding.h"

namespace who_online {

bool ansi_mode = false;
std::int16_t list_row = 0;
std::int16_t prompt_row = 0;
std::int16_t page_size = 0;
std::int16_t first_node = 1;
int cut_width = 0;

void print_pipe_fitted(const char* text) {
  if (cut_width <= 0) {
    print_pipe(text);
    return;
  }
  // Colour codes take no room; a cut line keeps its line feed.
  const int room = cut_width - 1;
  std::string fitted;
  int shown = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '|' && p[1] >= '0' && p[1] <= '9' && p[2] >= '0' && p[2] <= '9') {
      fitted.append(p, 3);
      p += 2;
    } else if (*p == '\n') {
      fitted += '\n';
      shown = 0;
    } else if (shown < room) {
      fitted += *p;
      ++shown;
    }
  }
  print_pipe(fitted.c_str());
}

namespace {
int last_page_start(int node_count) { return std::max(1, node_count - page_size + 1); }
}  // namespace

std::int16_t next_page_start(int node_count) {
  return static_cast<std::int16_t>(std::min(first_node + page_size, last_page_start(node_count)));
}

std::int16_t previous_page_start() { return static_cast<std::int16_t>(std::max(1, first_node - page_size)); }

void clamp_first_node(int node_count) {
  first_node = static_cast<std::int16_t>(std::clamp<int>(first_node, 1, last_page_start(node_count)));
}

void goto_prompt_line() {
  HostServices& out = host();
  if (ansi_mode && prompt_row != 0) {
    out.move_cursor(1, prompt_row);
    out.clear_to_eol();
  } else {
    out.put_string("\n");
  }
}

void show_footer() {
  goto_prompt_line();
  if (page_size <= 0 || !ansi_mode || prompt_row == 0) {
    print_pipe_fitted("                    |07[ |04M|07 = message a node   |04Enter|07 = quit ]");
    return;
  }
  // At most 68 columns with three-digit nodes, so it never wraps on 80.
  const int node_count = host_data().config.node_count;
  const int last = std::min(node_count, first_node + page_size - 1);
  char footer[128];
  format_into(footer, sizeof footer,
              "  |07[ |04M|07 = message   |04PgUp|07/|04PgDn|07 = page   |04Enter|07 = quit ]   |08%d-%d of %d",
              static_cast<int>(first_node), last, node_count);
  print_pipe_fitted(footer);
}

int wait_key_timeout(int seconds) {
  if (seconds <= 0) return 0;
  HostServices& keys = host();
  const std::int64_t rounds = std::int64_t{seconds} * 10;
  for (std::int64_t round = 0; round < rounds; ++round) {
    const int key = keys.poll_key();
    if (key != 0) return key;
    keys.pause_ms(100);
  }
  return 0;
}

}  // namespace who_online
