#include "nodehost/module_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>

#include "nodehost/line/caller_line.h"
#include "nodehost/line/charset.h"
#include "nodehost/line/line_signals.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kChunk = 64 * 1024;
// FIONREAD does not count bytes still on their way through the terminal's
// buffers, so "all read" is believed only when two checks this far apart agree.
constexpr milliseconds kConsumedCheckGap{10};
// A module that starts up ignores SIGHUP until its handler is in place, so the
// signal is repeated until it ends.
constexpr milliseconds kHangUpRepeat{100};
// After the caller has gone: how long queued input may stay unread, and how
// long a module may take to end after SIGHUP, before it is made to.
constexpr milliseconds kUnreadInputLimit{10000};
constexpr milliseconds kHangUpGrace{10000};
constexpr std::size_t kInputAfterHangUp = 256;

[[noreturn]] void fail(const std::string& what) { throw ModuleStartError(what + ": " + std::strerror(errno)); }

// Moves fd above the standard descriptors, close-on-exec.
int park_fd(int fd) {
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

struct Terminal {
  int master = -1;
  int slave = -1;
  ~Terminal() {
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
  }
};

struct winsize window_size_of(const ScreenSize& screen) {
  struct winsize size {};
  size.ws_row = static_cast<unsigned short>(screen.rows);
  size.ws_col = static_cast<unsigned short>(screen.columns);
  return size;
}

// Cooked, as a shell script on a terminal expects it.
void set_line_mode(struct termios& mode) {
  mode.c_iflag = ICRNL | IXON | IUTF8;
  mode.c_oflag = OPOST | ONLCR;
  mode.c_lflag = ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
}

void open_terminal(Terminal& t, const CallerLine& line, bool line_mode) {
  struct winsize size = window_size_of(line.screen_size());
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) fail("cannot open a pseudo-terminal");
  t.master = park_fd(master);
  t.slave = park_fd(slave);
  if (t.master < 0 || t.slave < 0) fail("cannot set up the pseudo-terminal");
  struct termios raw {};
  if (::tcgetattr(t.slave, &raw) != 0) fail("cannot read the pseudo-terminal's settings");
  ::cfmakeraw(&raw);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (line_mode) set_line_mode(raw);
  if (::tcsetattr(t.slave, TCSANOW, &raw) != 0) fail("cannot set the pseudo-terminal raw");
  const int flags = ::fcntl(t.master, F_GETFL);
  if (flags < 0 || ::fcntl(t.master, F_SETFL, flags | O_NONBLOCK) != 0) fail("cannot set up the pseudo-terminal");
}

std::vector<std::string> child_environment(const std::vector<std::string>& added, bool only_added) {
  if (only_added) return added;
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view item(*entry);
    bool replaced = false;
    for (const auto& add : added) {
      const auto eq = add.find('=');
      if (item.substr(0, item.find('=')) == std::string_view(add).substr(0, eq)) replaced = true;
    }
    if (!replaced) env.emplace_back(item);
  }
  env.insert(env.end(), added.begin(), added.end());
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Where keep_only_standard_fds looks when the kernel cannot do it at once.
int descriptor_limit() {
  const long open_max = ::sysconf(_SC_OPEN_MAX);
  return open_max > 0 && open_max < 65536 ? static_cast<int>(open_max) : 65536;
}

// In the child before exec: the module gets its terminal and nodehost's
// error output, and none of whatever else nodehost was started with (a
// descriptor its own parent left open). Only async-signal-safe calls.
void keep_only_standard_fds(int fd_limit) {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  for (int fd = 3; fd < fd_limit; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Starts the module on the terminal's slave side; returns its process id.
pid_t start_child(const Terminal& t, const ModuleLaunch& launch) {
  std::vector<std::string> args;
  args.push_back(launch.name);
  args.insert(args.end(), launch.params.begin(), launch.params.end());
  std::vector<std::string> env = child_environment(launch.env, launch.foreign);
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env);

  const int fd_limit = descriptor_limit();
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) fail("cannot create a pipe");
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(report[0]);
    ::close(report[1]);
    fail("cannot start a process");
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    line_signals::reset_for_exec();
    // Ignored until the module's own handler replaces this, so that a hang-up
    // during start-up cannot kill it in the middle of its work; the runner
    // repeats the signal until the module ends. A foreign program gets
    // SIGHUP as any program on a terminal does.
    if (!launch.foreign) ::signal(SIGHUP, SIG_IGN);
    int err = 0;
    if (::setsid() < 0 || ::ioctl(t.slave, TIOCSCTTY, 0) != 0 || ::dup2(t.slave, 0) < 0 || ::dup2(t.slave, 1) < 0 ||
        (launch.foreign && ::dup2(t.slave, 2) < 0) ||
        (!launch.working_directory.empty() && ::chdir(launch.working_directory.c_str()) != 0)) {
      err = errno;
    } else {
      keep_only_standard_fds(fd_limit);
      ::execve(launch.program.c_str(), argv.data(), envp.data());
      err = errno;
    }
    [[maybe_unused]] ssize_t ignored = ::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    errno = err;
    fail("cannot start " + launch.program);
  }
  return pid;
}

class Relay {
 public:
  Relay(CallerLine& line, Terminal& t, pid_t pid, const IdleLimit& idle, const ModuleStop* stop, bool foreign,
        bool utf8)
      : line_(line), t_(t), pid_(pid), foreign_(foreign), utf8_(utf8), stop_(stop), idle_(idle),
        last_input_(Clock::now()) {
    buffer_.resize(kChunk);
  }

  ModuleOutcome run() {
    to_module_ = keys_for_module(line_.take_input());
    int status = 0;
    while (!reaped(status)) {
      if (line_.take_resized()) copy_window_size();
      step();
    }
    // What a foreign program left running has no caller any more.
    if (foreign_) ::kill(-pid_, SIGKILL);
    forward_output();  // what the module wrote just before it ended
    // Keys the module never read are the next reader's, in the order typed,
    // even once the caller has hung up: what they sent before is still
    // theirs (each reader takes at least one, so this ends).
    if (!idle_out_) line_.put_back(keys_from_module(unread_input() + to_module_));
    ModuleOutcome outcome;
    outcome.exited = WIFEXITED(status);
    outcome.code = outcome.exited ? WEXITSTATUS(status) : WTERMSIG(status);
    outcome.caller_hung_up = line_.hung_up();
    outcome.caller_idle = idle_out_;
    outcome.stopped = stopped_;
    return outcome;
  }

 private:
  bool reaped(int& status) {
    line_signals::take_child_changed();
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    return r == pid_ || (r < 0 && errno == ECHILD);
  }

  // Stopped, the module is ended as if the caller had gone.
  bool caller_gone() const { return line_.hung_up() || idle_out_ || stopped_; }

  // The stop is asked when its descriptor woke the relay or its interval has passed.
  bool stop_due(bool woken) {
    const auto now = Clock::now();
    if (!woken && now - last_stop_check_ < milliseconds(stop_->poll_ms)) return false;
    last_stop_check_ = now;
    return true;
  }

  // Milliseconds until the idle warning or logoff is due (-1: never), after
  // giving whichever is due now.
  int idle_check() {
    if (!idle_.active() || idle_out_) return -1;
    const auto idle_for = Clock::now() - last_input_;
    if (idle_for >= idle_.logoff) {
      idle_out_ = true;
      return -1;
    }
    if (!warned_ && idle_for >= idle_.until_warning()) {
      warned_ = true;
      if (line_.output_open()) line_.write(idle_warning_text(idle_));
    }
    const auto next = warned_ ? idle_.logoff : idle_.until_warning();
    return static_cast<int>(std::chrono::duration_cast<milliseconds>(next - idle_for).count()) + 1;
  }

  void step() {
    const int idle_timeout = idle_check();
    const bool gone = caller_gone();
    if (gone && !gone_at_) {
      gone_at_ = Clock::now();
      keep_only_some_type_ahead();
    }

    struct pollfd fds[4] = {};
    fds[0] = {t_.master, static_cast<short>(POLLIN | (to_module_.empty() ? 0 : POLLOUT)), 0};
    fds[1] = {line_signals::wake_fd(), POLLIN, 0};
    fds[2] = {stop_ != nullptr && !gone ? stop_->fd : -1, POLLIN, 0};
    nfds_t count = 3;
    if (!gone && to_module_.size() < kChunk) {
      fds[3] = {line_.input_fd(), POLLIN, 0};
      count = 4;
    }
    int timeout = gone ? static_cast<int>(kConsumedCheckGap.count()) : idle_timeout;
    if (!gone && stop_ != nullptr && (timeout < 0 || timeout > stop_->poll_ms)) timeout = stop_->poll_ms;
    if (::poll(fds, count, timeout) < 0 && errno != EINTR) return;

    if (fds[1].revents != 0) line_signals::drain_wake();
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) forward_output();
    if ((fds[0].revents & POLLOUT) != 0) feed_module();
    if (count == 4 && fds[3].revents != 0) {
      line_.read_from_caller();
      // A new size goes on before the keys that came after it.
      if (line_.take_resized()) copy_window_size();
      if (line_.has_input()) {
        last_input_ = Clock::now();
        warned_ = false;
      }
      to_module_ += keys_for_module(line_.take_input());
      if (!to_module_.empty()) feed_module();
    }
    if (stop_ != nullptr && !gone && stop_due(fds[2].revents != 0) && stop_->requested()) {
      stopped_ = true;
      signal_hang_up(Clock::now());  // no waiting for typed-ahead keys: the call is over
      return;
    }
    if (gone) hang_up_when_read();
  }

  // The caller line speaks CP437; a UTF-8 program gets and gives UTF-8.
  std::string keys_for_module(std::string keys) const {
    if (!utf8_) return keys;
    std::string utf8;
    cp437_to_utf8(keys, utf8);
    return utf8;
  }
  std::string keys_from_module(const std::string& keys) const {
    if (!utf8_) return keys;
    std::string cp437;
    Utf8ToCp437().feed(keys, cp437);
    return cp437;
  }

  // What is left in the terminal's input queue once the module has gone.
  // Bytes written to the master reach the queue a moment later, so when any
  // were sent, an empty queue is believed only after a second look.
  std::string unread_input() {
    std::string unread;
    if (!fed_any_) return unread;
    struct termios raw {};
    if (::tcgetattr(t_.slave, &raw) == 0) {
      ::cfmakeraw(&raw);  // a module left in line mode would hold back a part line
      raw.c_cc[VMIN] = 1;
      raw.c_cc[VTIME] = 0;
      ::tcsetattr(t_.slave, TCSANOW, &raw);
    }
    const int flags = ::fcntl(t_.slave, F_GETFL);
    if (flags < 0 || ::fcntl(t_.slave, F_SETFL, flags | O_NONBLOCK) != 0) return unread;
    for (int empty_looks = 0; empty_looks < 2 && unread.size() < kChunk;) {
      char chunk[4096];
      const ssize_t n = ::read(t_.slave, chunk, sizeof chunk);
      if (n > 0) {
        unread.append(chunk, static_cast<std::size_t>(n));
        empty_looks = 0;
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        if (++empty_looks < 2) ::usleep(static_cast<useconds_t>(kConsumedCheckGap.count() * 1000));
      }
    }
    return unread;
  }

  // Reads everything the module has written so far, up to one chunk, and
  // sends it to the caller in a single write.
  void forward_output() {
    std::size_t used = 0;
    while (used < buffer_.size()) {
      const ssize_t n = ::read(t_.master, buffer_.data() + used, buffer_.size() - used);
      if (n > 0) {
        used += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;  // EAGAIN: nothing more for now; EIO: the terminal is closed
      }
    }
    if (used == 0 || !line_.output_open()) return;
    if (!utf8_) {
      line_.write(std::string_view(buffer_.data(), used));
      return;
    }
    std::string cp437;
    output_decoder_.feed(std::string_view(buffer_.data(), used), cp437);
    line_.write(cp437);
  }

  void feed_module() {
    while (!to_module_.empty()) {
      const ssize_t n = ::write(t_.master, to_module_.data(), to_module_.size());
      if (n > 0) {
        to_module_.erase(0, static_cast<std::size_t>(n));
        fed_any_ = true;
      } else if (!(n < 0 && errno == EINTR)) {
        return;  // full for now
      }
    }
  }

  // What a gone caller typed ahead and the module has not read yet reaches
  // it when it is a line or two, not when it is a flood of messages: then
  // it is thrown away (the module may still be working through a queue of
  // its own, which it cuts short itself once told of the hang-up).
  void keep_only_some_type_ahead() {
    int unread = 0;
    if (::ioctl(t_.slave, FIONREAD, &unread) != 0 || unread < 0) unread = 0;
    if (static_cast<std::size_t>(unread) + to_module_.size() <= kInputAfterHangUp) return;
    ::tcflush(t_.slave, TCIFLUSH);
    to_module_.clear();
  }

  void hang_up_when_read() {
    const auto now = Clock::now();
    if (hang_up_sent_ && foreign_) {
      if (now - *hang_up_sent_ >= kProgramHangUpGrace + kProgramTermGrace) {
        ::kill(-pid_, SIGKILL);
      } else if (now - *hang_up_sent_ >= kProgramHangUpGrace && !term_sent_) {
        term_sent_ = true;
        ::kill(-pid_, SIGTERM);
        ::kill(-pid_, SIGCONT);  // a stopped one could not act on it
      }
      return;
    }
    if (hang_up_sent_) {
      if (now - *hang_up_sent_ >= kHangUpGrace) {
        ::kill(pid_, SIGKILL);
      } else if (now - last_signal_ >= kHangUpRepeat) {
        signal_hang_up(now);
      }
      return;
    }
    int unread = 0;
    const bool all_read = to_module_.empty() && ::ioctl(t_.slave, FIONREAD, &unread) == 0 && unread == 0;
    if (!all_read) {
      first_all_read_.reset();
      if (now - *gone_at_ >= kUnreadInputLimit) signal_hang_up(now);
      return;
    }
    if (!first_all_read_) {
      first_all_read_ = now;
    } else if (now - *first_all_read_ >= kConsumedCheckGap) {
      signal_hang_up(now);
    }
  }

  void signal_hang_up(Clock::time_point now) {
    if (!hang_up_sent_) hang_up_sent_ = now;
    last_signal_ = now;
    ::kill(foreign_ ? -pid_ : pid_, SIGHUP);
  }

  // The module's terminal gets the caller's size; the kernel tells the
  // module with SIGWINCH when it differs from what it was.
  void copy_window_size() {
    const struct winsize size = window_size_of(line_.screen_size());
    ::ioctl(t_.master, TIOCSWINSZ, &size);
  }

  CallerLine& line_;
  Terminal& t_;
  pid_t pid_;
  bool foreign_;  // its own process group is signalled, with the program graces
  bool utf8_;
  Utf8ToCp437 output_decoder_;
  bool term_sent_ = false;
  const ModuleStop* stop_;
  bool stopped_ = false;
  Clock::time_point last_stop_check_ = Clock::now();
  std::string buffer_;
  IdleLimit idle_;
  Clock::time_point last_input_;
  bool warned_ = false;
  bool idle_out_ = false;
  std::string to_module_;
  bool fed_any_ = false;
  std::optional<Clock::time_point> gone_at_;
  std::optional<Clock::time_point> first_all_read_;
  std::optional<Clock::time_point> hang_up_sent_;
  Clock::time_point last_signal_{};
};

}  // namespace

ModuleOutcome run_module(CallerLine& line, const ModuleLaunch& launch, const IdleLimit& idle,
                         const ModuleStop* stop) {
  Terminal terminal;
  open_terminal(terminal, line, launch.line_mode);
  const pid_t pid = start_child(terminal, launch);
  Relay relay(line, terminal, pid, idle, stop, launch.foreign, launch.utf8);
  return relay.run();
}
