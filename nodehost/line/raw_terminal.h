// Puts the caller's terminal into raw mode for the life of the object: keys
// arrive one by one, unechoed, Ctrl-C as a key rather than a signal, and all
// eight bits of every byte pass. The old settings come back when the object
// goes, which the caller line makes sure happens on every way out (its
// signal handling turns SIGTERM, SIGHUP, SIGINT and SIGQUIT into an orderly
// end). Pipes and sockets are left alone.
#pragma once

#include <termios.h>

class RawTerminal {
 public:
  explicit RawTerminal(int fd);
  ~RawTerminal();
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

  bool is_terminal() const { return active_; }

 private:
  int fd_;
  bool active_ = false;
  struct termios saved_ {};
};
