// Every process a foreign program started, whatever session or process
// group it moved itself to. While a run lives nodehost is a subreaper
// (PR_SET_CHILD_SUBREAPER): a process whose parent ends comes to nodehost
// instead of to init, so the program's processes are all below nodehost,
// and the ones there that nodehost did not already have are the program's.
// This needs no privilege, no cgroup and nothing of systemd's, so it holds
// for the packaged units and for a login from a shell alike.
#pragma once

#include <sys/types.h>

#include <vector>

class ProgramProcesses {
 public:
  // Made just before the program starts: notes nodehost's children already
  // there (the web bridge), which are not the program's.
  ProgramProcesses();
  ~ProgramProcesses();  // nodehost is a subreaper again only if it was before
  ProgramProcesses(const ProgramProcesses&) = delete;
  ProgramProcesses& operator=(const ProgramProcesses&) = delete;

  // Sends signo to every one of them living now.
  void signal(int signo) const;
  // Reaps those that have ended and are nodehost's own children, except
  // keep (the program itself, which its runner reaps). True when none of
  // them is left that nodehost may signal.
  bool reap_ended(pid_t keep = -1) const;

 private:
  std::vector<pid_t> others_;  // nodehost's children from before
  bool was_subreaper_ = false;
};
