// Watches what others send a node's caller between modules: notices (its
// NOTIFY file) and the sysop's request to end the call (its KICK file), and
// nothing else, so that no other node's doings wake the session.
//
// The session makes the node's doorbell (BELL.<n>, see common/node_files.h)
// and watches it; whoever starts the NOTIFY file or writes a KICK file
// rings it. While the NOTIFY file is there, it is watched too, so that
// every later append wakes the session, whoever made it. The KICK file and
// the NOTIFY file are never made ahead of time: their presence means
// something.
//
// On a file system where inotify sees nothing of other machines' writes
// (NFS, GlusterFS: anything not known to be this machine's alone), or when
// inotify cannot be had, the caller of drain() looks again every
// kPollInterval anyway; hears_every_writer() says when it need not.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "host/unique_fd.h"

class NodeWatch {
 public:
  static constexpr std::chrono::milliseconds kPollInterval{1000};

  // Makes the node's doorbell (in the board's file mode) and starts
  // watching. Never throws for want of inotify: fallback() says why.
  NodeWatch(const std::string& system_path, int node);
  NodeWatch(const NodeWatch&) = delete;
  NodeWatch& operator=(const NodeWatch&) = delete;

  // Readable when the node's notices or kick request may have changed; -1
  // when inotify could not be had (polling alone then).
  int fd() const { return fd_.get(); }
  // Reads away what woke fd(), and watches again what has to be watched
  // anew: the NOTIFY file once it is there, the doorbell when someone
  // removed it.
  void drain();

  // Whether the node's NOTIFY file holds anything.
  bool notices_waiting() const;

  // Whether the watch hears every change it watches for, whoever makes it:
  // inotify was had, the doorbell watched from the start, and the system
  // directory is on a file system of this machine alone. Once false, false
  // for the rest of the session.
  bool hears_every_writer() const { return fd_ && fallback_.empty(); }

  // Why the session cannot hear its doorbell (or not every ring of it) and
  // must look once a second instead, once: the first call after it
  // happened, then nothing.
  std::optional<std::string> take_fallback();

 private:
  void watch_bell();
  void watch_notices();
  void fall_back(std::string why);

  UniqueFd fd_;
  int bell_watch_ = -1;
  int notify_watch_ = -1;
  std::string bell_path_;
  std::string notify_path_;
  std::string fallback_;
  bool fallback_told_ = false;
};

// What a failed inotify call's errno means to a sysop.
std::string inotify_failure_text(int error);
