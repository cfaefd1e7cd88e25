// A stand-in host for driving modules in tests. It records every service call
// in order, plays scripted keys and input lines on a virtual clock, and serves
// user records from a list.
#pragma once

#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/host_binding.h"

// Thrown when a module waits for the caller after the script has run out,
// as a real host ends a module whose caller hung up.
struct ScriptEnded {};

class RecordingHost : public HostServices {
 public:
  enum class Kind { Text, Color, Move, ClearEol, Poll, WaitKey, WaitKeyOf, InputLine, Pause };
  struct Call {
    Kind kind;
    std::string text;  // Text: the run; WaitKeyOf: the chars; InputLine: the line given
    int a = 0;         // Color: attr; Move: x; Poll/WaitKey/WaitKeyOf: key; InputLine: max; Pause: ms
    int b = 0;         // Move: y; InputLine: mode
  };

  // Binds itself as the process's host; unbinds when destroyed.
  RecordingHost();
  ~RecordingHost() override;
  RecordingHost(const RecordingHost&) = delete;
  RecordingHost& operator=(const RecordingHost&) = delete;

  HostData data{};

  // Host data set-up.
  void set_system_path(const std::string& path);  // a trailing '/' is added
  void set_caller(const std::string& name, const std::string& alias = "", bool ansi = true);
  void set_sysop(const std::string& name, bool hide = false);
  void set_node(int node, int node_count);
  void add_user(const std::string& name, const std::string& alias = "");
  std::vector<UserRecord> users;
  std::set<std::int32_t> unreadable_users;
  int user_reads = 0;
  // Whether find_user_record is offered: through the host's own name index,
  // built over the readable users.
  bool offers_user_lookup = false;
  int user_lookups = 0;

  // Script. Keys given to press() are waiting from the start; press_at()
  // makes a key arrive once the virtual clock (advanced by pause_ms) reaches
  // at_ms. Keys come out in the order given.
  void press(const std::string& keys);
  void press_at(std::int64_t at_ms, int key);
  void type_line(const std::string& line);
  std::int64_t clock_ms = 0;
  // Polls allowed with no key left in the script before the caller counts as gone.
  int idle_poll_limit = 1000;

  // The screen height screen_rows() reports: rows from the start, then each
  // resize_at() once the virtual clock reaches its time. Not a recorded call.
  int rows = 24;
  void resize_at(std::int64_t at_ms, int new_rows);
  // What screen_columns() reports.
  int columns = 80;

  const std::vector<Call>& calls() const { return calls_; }
  void clear_calls() { calls_.clear(); }
  // Every call in a compact form: text as is (control and high bytes as \n, \r,
  // \xNN), the others in braces: {color:15} {move:1,6} {eol} {poll} {poll:M}
  // {key:M} {key_of:\r:\r} {input:2,3:4} {pause:100}.
  std::string transcript() const;
  // Only the text, unescaped.
  std::string text() const;
  int count(Kind kind) const;

  // HostServices
  void put_char(int c) override;
  void put_string(const char* s) override;
  void set_color(int attr) override;
  void move_cursor(int x, int y) override;
  void clear_to_eol() override;
  int poll_key() override;
  int wait_key() override;
  int wait_key_of(const char* chars) override;
  void input_line(char* buf, int max, int mode) override;
  void pause_ms(std::int32_t ms) override;
  int read_user_record(UserRecord* buf, std::int32_t index) override;
  int names_equal(const char* a, const char* b) override;
  int find_user_record(UserRecord* buf, const char* name) override;
  int screen_rows() override;
  int screen_columns() override { return columns; }
  // A resize due before the next key ends the wait with 0 (not a recorded
  // call); else the same as wait_key.
  int wait_key_or_resize() override;

 private:
  struct ScriptedKey {
    std::int64_t at_ms;
    int key;
  };
  void add_text(const std::string& run);
  int take_key();  // blocks on the virtual clock; throws ScriptEnded when none is left

  std::vector<Call> calls_;
  std::deque<ScriptedKey> keys_;
  std::deque<std::string> lines_;
  std::deque<std::pair<std::int64_t, int>> resizes_;
  int idle_polls_ = 0;
};

// The bytes of a printable escape: \n, \r, \xNN for control and high bytes.
std::string escape_bytes(const std::string& bytes);

// Calls a module's main as a host does, with argv built from words
// (argv[0] first) and ended by a null pointer.
int call_module_main(int (*module_main)(int, char**), std::vector<std::string> words);
