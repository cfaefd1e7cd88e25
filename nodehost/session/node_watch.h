// Watches the files through which others reach a node's caller between
// modules: its NOTIFY file (notices) and its KICK file (the sysop ending the
// call). inotify wakes the watcher at once on a local file system; on one
// where inotify sees nothing of other machines' writes (NFS), the caller of
// wait() looks again every kPollInterval anyway.
#pragma once

#include <chrono>
#include <string>

class NodeWatch {
 public:
  static constexpr std::chrono::milliseconds kPollInterval{1000};

  NodeWatch(const std::string& system_path, int node);
  ~NodeWatch();
  NodeWatch(const NodeWatch&) = delete;
  NodeWatch& operator=(const NodeWatch&) = delete;

  // Readable when one of the node's files may have changed; -1 when inotify
  // could not be had (polling alone then).
  int fd() const { return fd_; }
  // Reads away what woke fd().
  void drain();

  // Whether the node's NOTIFY file holds anything.
  bool notices_waiting() const;

 private:
  int fd_ = -1;
  std::string notify_path_;
};
