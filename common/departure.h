// Telling the other nodes that a caller has left, once.
//
// The module does it when its caller logs off; the host's sweep does it for
// a session that died. Either may be killed half-way, so how far the
// telling has got is kept in the node's LOGOFF.<n> file: who is leaving (a
// tag naming that one stay on the node), the nodes to be told, where each
// notice is about to go (noted under the NOTIFY file's lock) and that it
// went, and "done". Whoever takes the file up next goes on from there,
// and a node told once is not told again. The file is held under an fcntl
// lock while it is worked on, so two never tell at once.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/node_files.h"
#include "host/host_data.h"
#include "host/unique_fd.h"

// "NAME has logged off node N", NAME the alias when the caller has one.
std::string departure_announcement(const UserRecord& caller, int node);

// The progress of one departure, read from its file and held locked.
class DepartureProgress {
 public:
  // Starts the file for leaver afresh, made as every node file is, whatever
  // was there: for the session itself, before it runs its logoff.
  static bool start(const SystemDirectory& dir, int node, std::string_view leaver);

  // Opens node's file and locks it within wait_ms. With a leaver, a file
  // missing or left by another stay on the node is started afresh for it;
  // without one, only a file already there is taken up, for whoever it
  // names. False when there is none to take up, it cannot be used, or
  // someone else holds it (errno EAGAIN).
  bool open(const SystemDirectory& dir, int node, const std::string* leaver, int wait_ms);

  bool done() const { return done_; }
  bool logged() const { return logged_; }
  bool has_targets() const { return has_targets_; }
  const std::vector<int>& targets() const { return targets_; }
  bool told(int node) const { return told_.count(node) != 0; }
  // Where a notice to node was about to go when the last teller stopped
  // (noted under that NOTIFY file's lock, before the write): inode, offset.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> telling(int node) const;
  std::time_t started() const { return started_; }

  // Each notes one step in the file, in one write.
  bool note_targets(const std::vector<int>& nodes);
  bool note_telling(int node, std::uint64_t inode, std::uint64_t offset);
  bool note_told(int node);
  bool note_done();
  bool note_logged();

 private:
  bool note(const std::string& line);
  void parse(std::string_view text);

  UniqueFd fd_;
  std::time_t started_ = 0;
  bool has_targets_ = false;
  std::vector<int> targets_;
  std::set<int> told_;
  std::map<int, std::pair<std::uint64_t, std::uint64_t>> telling_;
  bool done_ = false;
  bool logged_ = false;
};

// Which nodes count as occupied when the targets are chosen.
using OccupiedNode = std::function<bool(int node, const OnlineRecord& record)>;

struct Telling {
  SystemDirectory dir;
  int node_count = 0;
  int node = 0;      // the node being left, never told itself
  std::string text;  // empty: nobody is told (a sysop kept out of sight)
  OccupiedNode occupied;
  int notice_wait_ms = 0;  // the longest wait for a NOTIFY file's lock
  // A node whose NOTIFY file stays locked past the wait: tried again on a
  // later call until this long after the departure began, then missed;
  // zero misses it at once.
  std::time_t retry_for_s = 0;
};

enum class Told { All, NotYet };

// Tells every target not told yet, and notes each; done when none is left.
// NotYet when a target's file was held locked and is to be tried again.
Told tell_departure(DepartureProgress& progress, const Telling& telling);

// The bound host's caller on its node has left: every other occupied node
// is told text. Where the host keeps the departure's progress it has started
// the node's file, and the telling is noted there, so that it is finished,
// never repeated, should this run be cut short; elsewhere each node is told
// once, as far as this run gets.
void announce_departure(const std::string& text);

// Appends text as one notice to the NOTIFY file of every node that ONLINE.PRO
// shows occupied, except the bound host's own.
void broadcast_line(const char* text);
