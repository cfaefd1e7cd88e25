#include "nodehost/demo/caller_crowd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <system_error>
#include <vector>
#include <thread>

namespace {

constexpr char kOnNode = '+';
constexpr char kNodeBusy = '-';
constexpr auto kLeaveGrace = std::chrono::seconds(5);

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

void quiet_standard_files() {
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return;
  for (int fd = 0; fd <= 2; ++fd) ::dup2(null_fd, fd);
  if (null_fd > 2) ::close(null_fd);
}

void write_byte(int fd, char byte) {
  while (::write(fd, &byte, 1) < 0 && errno == EINTR) {
  }
}

[[noreturn]] void simulated_caller_process(const SimulatedCallerSetup& setup, pid_t parent, int stop_fd,
                                           int ready_fd) {
  // Should the demo die before it can close the pipe, the kernel says so.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) ::_exit(0);
  quiet_standard_files();
  try {
    // From here on a stop signal waits for the loop, so that the caller
    // always gets to log off.
    EventLoop loop;
    SimulatedCaller caller(setup);
    const bool on = caller.log_on();
    write_byte(ready_fd, on ? kOnNode : kNodeBusy);
    ::close(ready_fd);
    if (on) run_simulated_caller(loop, caller, stop_fd);
    ::_exit(0);  // with the signals still the loop's: a second stop signal is no death
  } catch (...) {
    ::_exit(1);  // never back into the demo's own code
  }
}

}  // namespace

void run_simulated_caller(EventLoop& loop, SimulatedCaller& caller, int stop_fd) {
  bool stopping = false;
  std::vector<EventLoop::Id> ids;
  for (int sig : kStopSignals) ids.push_back(loop.on_signal(sig, [&stopping] { stopping = true; }));
  ids.push_back(loop.watch(stop_fd, POLLIN, [&stopping, stop_fd](short) {
    char byte;
    const ssize_t got = ::read(stop_fd, &byte, 1);
    if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) stopping = true;  // the demo is over
  }));
  const auto start = std::chrono::steady_clock::now();
  while (!stopping) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    const std::int64_t next = caller.tick(now.count());
    loop.run_until([&stopping] { return stopping; }, start + std::chrono::milliseconds(next));
  }
  for (EventLoop::Id id : ids) loop.remove(id);
  caller.log_off();
}

CallerCrowd::~CallerCrowd() { stop(); }

int CallerCrowd::start(const std::vector<SimulatedCallerSetup>& setups) {
  stop();  // a crowd already out leaves first
  int stop_pipe[2];
  int ready_pipe[2];
  if (::pipe2(stop_pipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  if (::pipe2(ready_pipe, O_CLOEXEC) != 0) {
    const int saved = errno;
    ::close(stop_pipe[0]);
    ::close(stop_pipe[1]);
    throw std::system_error(saved, std::generic_category(), "pipe");
  }
  stop_fd_ = stop_pipe[1];

  const pid_t parent = ::getpid();
  int started = 0;
  for (const SimulatedCallerSetup& setup : setups) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(stop_pipe[1]);
      ::close(ready_pipe[0]);
      simulated_caller_process(setup, parent, stop_pipe[0], ready_pipe[1]);
    }
    if (pid < 0) break;
    pids_.push_back(pid);
    ++started;
  }
  ::close(stop_pipe[0]);
  ::close(ready_pipe[1]);

  // One byte from each caller once its node is settled; the pipe ends when
  // the last has written (or died).
  int on = 0;
  for (int answered = 0; answered < started;) {
    char byte;
    const ssize_t got = ::read(ready_pipe[0], &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    ++answered;
    if (byte == kOnNode) ++on;
  }
  ::close(ready_pipe[0]);
  if (started == 0 && !setups.empty()) throw std::system_error(errno, std::generic_category(), "fork");
  return on;
}

void CallerCrowd::stop() {
  if (stop_fd_ >= 0) {
    ::close(stop_fd_);
    stop_fd_ = -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + kLeaveGrace;
  bool killed = false;
  while (!pids_.empty()) {
    for (auto it = pids_.begin(); it != pids_.end();) {
      int status = 0;
      const pid_t done = ::waitpid(*it, &status, WNOHANG);
      if (done == *it || (done < 0 && errno == ECHILD)) {
        it = pids_.erase(it);
      } else {
        ++it;
      }
    }
    if (pids_.empty()) break;
    if (!killed && std::chrono::steady_clock::now() >= deadline) {
      for (pid_t pid : pids_) ::kill(pid, SIGKILL);
      killed = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
