#include "nodehost/line/line_signals.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <stdexcept>

namespace line_signals {
namespace {

volatile std::sig_atomic_t line_end = 0;
volatile std::sig_atomic_t child_changed = 0;
volatile std::sig_atomic_t window_changed = 0;
int wake_pipe[2] = {-1, -1};
bool installed = false;

constexpr int kLineEndSignals[] = {SIGHUP, SIGTERM, SIGINT, SIGQUIT};

void on_signal(int signo) {
  const int saved_errno = errno;
  if (signo == SIGCHLD) {
    child_changed = 1;
  } else if (signo == SIGWINCH) {
    window_changed = 1;
  } else {
    line_end = 1;
  }
  const char byte = 0;
  // A full pipe already wakes the loop; the byte is only a nudge.
  [[maybe_unused]] ssize_t ignored = ::write(wake_pipe[1], &byte, 1);
  errno = saved_errno;
}

void on_alarm(int) {}

void handle(int signo, void (*handler)(int) = on_signal) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked read or write returns EINTR
  if (signo == SIGCHLD) action.sa_flags |= SA_NOCLDSTOP;
  ::sigaction(signo, &action, nullptr);
}

}  // namespace

void install() {
  if (installed) return;
  if (::pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("cannot create the signal pipe");
  for (int signo : kLineEndSignals) handle(signo);
  handle(SIGCHLD);
  handle(SIGWINCH);
  handle(SIGALRM, on_alarm);
  std::signal(SIGPIPE, SIG_IGN);
  installed = true;
}

int wake_fd() { return wake_pipe[0]; }

void drain_wake() {
  char buffer[64];
  while (::read(wake_pipe[0], buffer, sizeof buffer) > 0) {
  }
}

bool line_end_requested() { return line_end != 0; }

bool take_child_changed() {
  const bool was = child_changed != 0;
  child_changed = 0;
  return was;
}

bool take_window_changed() {
  const bool was = window_changed != 0;
  window_changed = 0;
  return was;
}

void reset_for_exec() {
  // Every one, not only those set here: what nodehost's own parent ignored
  // (SIGHUP under nohup, SIGINT behind a shell's &) is no concern of a
  // program's.
  for (int signo = 1; signo < NSIG; ++signo) {
    if (signo != SIGKILL && signo != SIGSTOP) ::signal(signo, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

WriteAlarm::WriteAlarm(int interval_ms) {
  if (!installed) return;  // without the handler SIGALRM would end the process
  itimerval timer{};
  timer.it_value.tv_sec = interval_ms / 1000;
  timer.it_value.tv_usec = static_cast<suseconds_t>(interval_ms % 1000) * 1000;
  timer.it_interval = timer.it_value;
  armed_ = ::setitimer(ITIMER_REAL, &timer, nullptr) == 0;
}

WriteAlarm::~WriteAlarm() {
  if (!armed_) return;
  itimerval off{};
  ::setitimer(ITIMER_REAL, &off, nullptr);
}

}  // namespace line_signals
