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
#include <thread>
#include <utility>
#include <vector>

#include "host/unique_fd.h"

namespace {

constexpr char kOnNode = '+';
constexpr char kNodeBusy = '-';
constexpr auto kLeaveGrace = std::chrono::seconds(5);

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

void quiet_standard_files() {
  UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd) return;
  for (int fd = 0; fd <= 2; ++fd) ::dup2(null_fd.get(), fd);
  if (null_fd.get() <= 2) null_fd.release();  // one of the standard files now
}

void write_byte(int fd, char byte) {
  while (::write(fd, &byte, 1) < 0 && errno == EINTR) {
  }
}

[[noreturn]] void simulated_caller_process(const SimulatedCallerSetup& setup, pid_t parent, int stop_fd,
                                           UniqueFd ready_fd) {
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
    write_byte(ready_fd.get(), on ? kOnNode : kNodeBusy);
    ready_fd.reset();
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
  PipePair stop_pipe = make_pipe(O_CLOEXEC);
  if (!stop_pipe.read) throw std::system_error(errno, std::generic_category(), "pipe");
  PipePair ready_pipe = make_pipe(O_CLOEXEC);
  if (!ready_pipe.read) throw std::system_error(errno, std::generic_category(), "pipe");
  stop_fd_ = std::move(stop_pipe.write);

  const pid_t parent = ::getpid();
  int started = 0;
  for (const SimulatedCallerSetup& setup : setups) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The demo's ends, in the child's copy: the pipes end with the demo's.
      stop_fd_.reset();
      ready_pipe.read.reset();
      simulated_caller_process(setup, parent, stop_pipe.read.get(), std::move(ready_pipe.write));
    }
    if (pid < 0) break;
    pids_.push_back(pid);
    ++started;
  }
  stop_pipe.read.reset();
  ready_pipe.write.reset();

  // One byte from each caller once its node is settled; the pipe ends when
  // the last has written (or died).
  int on = 0;
  for (int answered = 0; answered < started;) {
    char byte;
    const ssize_t got = ::read(ready_pipe.read.get(), &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    ++answered;
    if (byte == kOnNode) ++on;
  }
  ready_pipe.read.reset();
  if (started == 0 && !setups.empty()) throw std::system_error(errno, std::generic_category(), "fork");
  return on;
}

void CallerCrowd::stop() {
  stop_fd_.reset();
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
