#include "tests/support/test_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "host/best_effort.h"

namespace {

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

[[noreturn]] void exec_child(std::vector<std::string> argv, const std::vector<std::string>& env = {}) {
  std::vector<char*> args = pointers(argv);
  for (const auto& entry : env) ::putenv(const_cast<char*>(entry.c_str()));
  (void)::signal(SIGPIPE, SIG_DFL);
  ::execv(args[0], args.data());
  ::_exit(126);
}

}  // namespace

ProgramResult run_program(const std::vector<std::string>& argv, const std::string& input,
                          const std::vector<std::string>& env) {
  PipePair in = make_pipe(O_CLOEXEC);
  PipePair out = make_pipe(O_CLOEXEC);
  PipePair err = make_pipe(O_CLOEXEC);
  if (!in.read || !out.read || !err.read) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in.read.get(), 0);
    ::dup2(out.write.get(), 1);
    ::dup2(err.write.get(), 2);
    exec_child(argv, env);
  }
  in.read.reset();
  out.write.reset();
  err.write.reset();
  ProgramResult result;
  std::string_view pending(input);
  bool writing = true;
  if (pending.empty()) {
    in.write.reset();
    writing = false;
  }
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    struct pollfd fds[3] = {{out.read.get(), POLLIN, 0}, {err.read.get(), POLLIN, 0}, {in.write.get(), POLLOUT, 0}};
    if (::poll(fds, 3, -1) < 0 && errno != EINTR) break;
    char buffer[8192];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        (i == 0 ? out_open : err_open) = false;
      }
    }
    if (writing && fds[2].revents != 0) {
      const ssize_t n = ::write(in.write.get(), pending.data(), pending.size());
      if (n > 0) pending.remove_prefix(static_cast<std::size_t>(n));
      if (pending.empty() || (n < 0 && errno != EINTR)) {
        in.write.reset();
        writing = false;
      }
    }
  }
  in.write.reset();
  out.read.reset();
  err.read.reset();
  result.status = wait_for(pid);
  return result;
}

PtyProgram::PtyProgram(const std::vector<std::string>& argv, int rows, int cols) {
  struct winsize size {};
  size.ws_row = static_cast<unsigned short>(rows);
  size.ws_col = static_cast<unsigned short>(cols);
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) throw std::runtime_error("openpty");
  master_.reset(master);
  slave_.reset(slave);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    exec_child(argv);
  }
}

PtyProgram::~PtyProgram() {
  hang_up();  // before the kill: the program hears the hang-up first
  if (status_ < 0 && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait_for(pid_);
  }
}

void PtyProgram::send(const std::string& bytes) {
  std::string_view rest(bytes);
  while (!rest.empty()) {
    const ssize_t n = ::write(master_.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool PtyProgram::read_more(int wait_ms) {
  char buffer[16384];
  if (!master_) return false;
  struct pollfd fd = {master_.get(), POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&fd, 1, wait_ms);
  } while (ready < 0 && errno == EINTR);
  if (ready > 0) {
    const ssize_t n = ::read(master_.get(), buffer, sizeof buffer);
    if (n > 0) {
      output_.append(buffer, static_cast<std::size_t>(n));
      return true;
    }
  }
  // The test keeps the slave side open, so the program's end shows as its
  // exit rather than as an error on the master.
  int status = 0;
  if (status_ < 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // What it wrote just before it ended may not have woken poll yet.
    ::fcntl(master_.get(), F_SETFL, ::fcntl(master_.get(), F_GETFL) | O_NONBLOCK);
    bool got = false;
    for (ssize_t n; (n = ::read(master_.get(), buffer, sizeof buffer)) > 0; got = true) {
      output_.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }
  return false;
}

bool PtyProgram::read_until(const std::string& text, int guard_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(guard_ms);
  while (output_.find(text) == std::string::npos) {
    if (!read_more(50) && (ended() || std::chrono::steady_clock::now() > deadline)) {
      return output_.find(text) != std::string::npos;
    }
  }
  return true;
}

void PtyProgram::read_to_end() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ended() && std::chrono::steady_clock::now() < deadline) read_more(50);
}

void PtyProgram::hang_up() {
  master_.reset();
  slave_.reset();
}

int PtyProgram::wait() {
  if (status_ < 0) status_ = wait_for(pid_);
  return status_;
}

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (std::size_t at = 0; at <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', at), dirs.size());
    if (::access((dirs.substr(at, end - at) + "/" + program).c_str(), X_OK) == 0) return true;
    at = end + 1;
  }
  return false;
}

// A port on 127.0.0.1 that nothing listened on a moment ago.
int unused_port() {
  const UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = socket.get();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
    port = ntohs(addr.sin_port);
  }
  return port;
}

// Whether something listens on 127.0.0.1:port, from the kernel's table
// rather than by connecting (a connection would start a session).
bool listening(int port) {
  char wanted[32];
  format_into(wanted, sizeof wanted, "0100007F:%04X 00000000:0000 0A", port);
  std::ifstream table("/proc/net/tcp");
  for (std::string line; std::getline(table, line);) {
    if (line.find(wanted) != std::string::npos) return true;
  }
  return false;
}

namespace {
constexpr std::chrono::seconds kListenerGuard{20};
}  // namespace

SocatListener::SocatListener(int port, const std::string& command) {
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    const std::string listen = "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork";
    const std::string exec = "EXEC:" + command;
    ::execlp("socat", "socat", listen.c_str(), exec.c_str(), static_cast<char*>(nullptr));
    ::_exit(126);
  }
  ::setpgid(pid_, pid_);
  const auto deadline = std::chrono::steady_clock::now() + kListenerGuard;
  while (!listening(port) && std::chrono::steady_clock::now() < deadline) ::usleep(20000);
}

SocatListener::~SocatListener() {
  ::kill(-pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kListenerGuard;
  int status;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    ::usleep(10000);
  }
  while (::kill(-pid_, 0) == 0 && std::chrono::steady_clock::now() < deadline) ::usleep(10000);
}

bool SocatListener::running() const {
  int status;
  return ::waitpid(pid_, &status, WNOHANG) == 0;
}
