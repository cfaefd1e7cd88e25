// Running the built programs from tests: with pipes for a script's view, or
// under a pseudo-terminal for a caller's.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "host/unique_fd.h"

struct ProgramResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs argv[0] with the arguments, input on stdin (then closed), and waits.
// env entries ("NAME=value") are added to the inherited environment.
ProgramResult run_program(const std::vector<std::string>& argv, const std::string& input = "",
                          const std::vector<std::string>& env = {});

// A program whose terminal is the slave side of a pseudo-terminal the test
// holds the master of: its own session, the terminal its controlling one.
class PtyProgram {
 public:
  explicit PtyProgram(const std::vector<std::string>& argv, int rows = 25, int cols = 80);
  ~PtyProgram();
  PtyProgram(const PtyProgram&) = delete;
  PtyProgram& operator=(const PtyProgram&) = delete;

  pid_t pid() const { return pid_; }
  int master() const { return master_.get(); }
  // The terminal's own settings, read through the slave side.
  int slave() const { return slave_.get(); }

  void send(const std::string& bytes);
  // Waits up to wait_ms for more output; false when none came. Everything
  // read is kept in output().
  bool read_more(int wait_ms);
  // The program has exited and all it wrote has been read.
  bool ended() const { return status_ >= 0; }
  // Reads until the output so far contains text; false when the program
  // ends first, or after guard_ms (a stuck test fails instead of hanging).
  bool read_until(const std::string& text, int guard_ms = 30000);
  // Reads whatever arrives until the program ends.
  void read_to_end();
  const std::string& output() const { return output_; }
  // Closes the master side: for the program, the caller hung up.
  void hang_up();
  // Waits for the program; exit status or 128 + signal.
  int wait();

 private:
  pid_t pid_ = -1;
  UniqueFd master_;
  UniqueFd slave_;
  int status_ = -1;
  std::string output_;
};

// Whether program is an executable in one of PATH's directories.
bool on_path(const std::string& program);

// A port on 127.0.0.1 that nothing listened on a moment ago.
int unused_port();

// Whether something listens on 127.0.0.1:port, from the kernel's table
// rather than by connecting (a connection would start a session).
bool listening(int port);

// socat listening on 127.0.0.1:port, handing each connection to command, in
// a process group of its own so that the test ends it and every session it
// forked. Waits (a while) until the port listens; ending it waits until
// the sessions have gone too, before their system directory does.
class SocatListener {
 public:
  SocatListener(int port, const std::string& command);
  ~SocatListener();
  SocatListener(const SocatListener&) = delete;
  SocatListener& operator=(const SocatListener&) = delete;

  bool running() const;

 private:
  pid_t pid_ = -1;
};
