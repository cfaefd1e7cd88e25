// A lean host for running module code on fuzzed keys: the caller's bytes go
// through the real key reader and line editor, time is a virtual clock, the
// screen is only counted, and the user base is a real file served as the
// real host serves it. When the keys
// are used up the caller has hung up: the next wait throws CallerGone, as
// the real host ends a module then. So that one input cannot take seconds (a
// flood of typed-ahead messages on a board of a thousand nodes redraws the
// whole list after each), a caller whose screen has had kScreenLimit bytes
// hangs up too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/host_binding.h"
#include "host/terminal/key_reader.h"
#include "host/user_base.h"

struct CallerGone {};

class FuzzHost : public HostServices {
 public:
  static constexpr std::size_t kScreenLimit = std::size_t{2} * 1024 * 1024;

  // idle_polls: key polls that may come back empty before the hang-up, so
  // that timed redraws get their turn. Binds itself as the process's host.
  FuzzHost(std::string_view key_bytes, int idle_polls);
  ~FuzzHost() override;
  FuzzHost(const FuzzHost&) = delete;
  FuzzHost& operator=(const FuzzHost&) = delete;

  HostData data{};
  std::size_t screen_bytes = 0;
  std::int64_t clock_ms = 0;
  // What screen_rows answers, in turn; empty: the default.
  std::vector<int> screen_rows_seen;
  // The same for screen_columns.
  std::vector<int> screen_columns_seen;

  // system_path from dir (which ends in '/'), cut to its field.
  void set_system_path(const std::string& dir);
  // The user base at path, with the look-up by name offered or not.
  void use_user_base(const std::string& path, bool offer_lookup);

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
  int screen_columns() override;

 private:
  bool gone() const { return (!keys_.has_key() && idle_polls_ <= 0) || screen_bytes > kScreenLimit; }
  int next_key(bool block);

  KeyReader keys_;
  int idle_polls_;
  std::optional<UserBase> user_base_;
  bool offer_lookup_ = false;
  std::size_t rows_asked_ = 0;
  std::size_t columns_asked_ = 0;
};
