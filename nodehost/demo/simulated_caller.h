// One simulated caller of the demo: it takes its node as a login does, and
// goes through the same node files and routines as a real node. Now and then
// it changes what it is doing, sends the demo caller a message, and answers
// messages it gets; on leaving it announces its logoff and frees the node.
// Time is given to it, so the same calls always do the same things.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "host/host_data.h"
#include "host/unwatched_host.h"

class NodeClaim;

// Milliseconds between a simulated caller's doings, each drawn from a range.
struct CallerPace {
  std::int64_t activity_min = 3000;
  std::int64_t activity_max = 8000;
  std::int64_t first_message_min = 20000;
  std::int64_t first_message_max = 40000;
  std::int64_t message_min = 80000;
  std::int64_t message_max = 160000;
  std::int64_t reply_min = 3000;
  std::int64_t reply_max = 8000;
};

struct SimulatedCallerSetup {
  HostData host{};             // the caller and the system; node_number is the node to take, 0 any
  std::string first_activity;  // CP437
  std::string demo_caller;     // the name whose node gets the unasked messages
  CallerPace pace;
  std::uint32_t seed = 1;
};

class SimulatedCaller {
 public:
  explicit SimulatedCaller(SimulatedCallerSetup setup);
  ~SimulatedCaller();
  SimulatedCaller(const SimulatedCaller&) = delete;
  SimulatedCaller& operator=(const SimulatedCaller&) = delete;

  // Takes the node, binds this caller as the process's host data and writes
  // the first activity. False when the node is not free.
  bool log_on();
  // Does whatever is due by now_ms (counted from log_on): takes its notices
  // and answers the messages among them, changes activity, sends a message.
  // Returns the time the next thing is due.
  std::int64_t tick(std::int64_t now_ms);
  // Announces the logoff to every other occupied node, as logoff_notice
  // does, then frees the node.
  void log_off();

  int node() const { return setup_.host.node_number; }
  bool on_node() const { return on_node_; }
  const std::string& activity() const { return activity_; }

 private:
  struct Reply {
    int node;
    std::int64_t due;
  };

  std::int64_t draw(std::int64_t low, std::int64_t high);
  void set_activity(const std::string& text);
  void read_notices(std::int64_t now_ms);
  void send_message(int to_node, const char* text);
  // The demo caller's node from ONLINE.PRO; 0 when they are not on.
  int demo_caller_node() const;
  bool occupied(int node) const;

  SimulatedCallerSetup setup_;
  UnwatchedHost services_;
  // The node as claim_node took it; declared only, so that this header stays
  // free of the session headers.
  std::unique_ptr<NodeClaim> claim_;
  bool on_node_ = false;
  std::mt19937 random_;
  std::string activity_;
  std::size_t last_message_ = static_cast<std::size_t>(-1);
  std::size_t next_reply_text_ = 0;
  std::int64_t next_activity_ = 0;
  std::int64_t next_message_ = 0;
  std::vector<Reply> replies_;
};

// The signed line a message goes out as, exactly as the viewer writes it.
std::string node_message_line(const UserRecord& sender, int sender_node, const char* text);
