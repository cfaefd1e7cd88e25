// Host services for a node nobody watches: the screen goes nowhere, no key
// ever comes (a key wait gets Enter, a line input an empty line), and user
// records come from a user base file. The demo's simulated callers run
// module code on it, and the benchmarks measure module code with it.
#pragma once

#include <string>

#include "host/host_services.h"
#include "host/user_base.h"

class UnwatchedHost : public HostServices {
 public:
  explicit UnwatchedHost(std::string user_base_path) : user_base_(std::move(user_base_path)) {}

  long long user_reads() const { return user_reads_; }
  long long user_lookups() const { return user_lookups_; }
  // Whether find_user_record is offered; on unless turned off.
  void offer_user_lookup(bool offer) { offer_lookup_ = offer; }

  void put_char(int) override {}
  void put_string(const char*) override {}
  void set_color(int) override {}
  void move_cursor(int, int) override {}
  void clear_to_eol() override {}
  int poll_key() override { return 0; }
  int wait_key() override { return '\r'; }
  int wait_key_of(const char* chars) override;
  void input_line(char* buf, int max, int mode) override;
  void pause_ms(std::int32_t) override {}
  int read_user_record(UserRecord* buf, std::int32_t index) override;
  int names_equal(const char* a, const char* b) override;
  int find_user_record(UserRecord* buf, const char* name) override;

 private:
  UserBase user_base_;
  long long user_reads_ = 0;
  long long user_lookups_ = 0;
  bool offer_lookup_ = true;
};
