#include "who_online/screen_state.h"

#include "common/pipe_colour.h"
#include "host/host_binding.h"

namespace who_online {

bool ansi_mode = false;
std::int16_t list_row = 0;
std::int16_t prompt_row = 0;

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
  print_pipe("                    |07[ |04M|07 = message a node   |04Enter|07 = quit ]");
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
