// Key echo over TCP through nodehost: a caller on a loopback connection types
// at the login's name prompt and waits for each echo, then presses Enter and
// waits for the password prompt. Three ways in: nodehost holding the TCP
// connection itself (as from a systemd socket or inetd), and socat relaying
// it, with and without TCP_NODELAY on socat's side (its `nodelay` option).
//
//   key_echo_bench [--sessions N] [--keys N] [--telnet | --web]
//
// --telnet: nodehost speaks telnet on the line (its negotiation goes
// unanswered, as from a client that ignores it).
// --web: the web line instead, nodehost login --web on the TCP socket, the
// caller a WebSocket client (Boost.Beast) sending keys as the page does,
// side by side with the telnet line on the same socket.
//
// Prints the median and the 90th and 99th percentiles in milliseconds.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "host/unique_fd.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string program_dir() { return std::filesystem::read_symlink("/proc/self/exe").parent_path().string(); }

// line_fd becomes the child's standard input and output, and its fd 3 too
// when as_fd3 (socat's FD:3).
pid_t spawn(const std::vector<std::string>& args, int line_fd, bool as_fd3 = false) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (line_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, line_fd, 0);
    posix_spawn_file_actions_adddup2(&actions, line_fd, 1);
    if (as_fd3) posix_spawn_file_actions_adddup2(&actions, line_fd, 3);
  }
  if (line_fd < 0) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Ends the child: at once when it is gone by itself, else after SIGTERM.
void reap(pid_t pid) {
  if (pid <= 0) return;
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    ::usleep(10000);
  }
  ::kill(pid, SIGTERM);
  ::usleep(100000);
  if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Reads until what has come ends with want; false after 5 s without it.
bool wait_for(int fd, const std::string& want, std::string& seen) {
  const auto until = Clock::now() + std::chrono::seconds(5);
  while (seen.size() < want.size() || seen.compare(seen.size() - want.size(), want.size(), want) != 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd in{fd, POLLIN, 0};
    if (::poll(&in, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Samples {
  std::vector<double> echo_ms;
  std::vector<double> prompt_ms;
  int failures = 0;
};

enum class Way { Direct, Socat, SocatNoDelay, Web };

bool telnet = false;
bool web = false;

// The page's side of the web line on the connected socket caller: keys as
// "k" messages, the screen in binary messages.
class PageSocket {
 public:
  explicit PageSocket(int caller) : socket_(context_) {
    socket_.next_layer().assign(boost::asio::ip::tcp::v4(), caller);
    socket_.set_option(boost::beast::websocket::stream_base::decorator(
        [](boost::beast::websocket::request_type& request) { request.set("Origin", "http://127.0.0.1"); }));
    boost::beast::error_code error;
    socket_.handshake("127.0.0.1", "/", error);
    ok_ = !error;
    socket_.text(true);
    send("s80x24");
  }
  bool send(const std::string& message) {
    boost::beast::error_code error;
    socket_.write(boost::asio::buffer(message), error);
    return !error;
  }
  // Reads until what has come ends with want.
  bool wait_for(const std::string& want, std::string& seen) {
    while (ok_ && (seen.size() < want.size() || seen.compare(seen.size() - want.size(), want.size(), want) != 0)) {
      boost::beast::flat_buffer buffer;
      boost::beast::error_code error;
      socket_.read(buffer, error);
      if (error) ok_ = false;
      seen += boost::beast::buffers_to_string(buffer.data());
    }
    return ok_;
  }
  bool ok() const { return ok_; }

 private:
  boost::asio::io_context context_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> socket_;
  bool ok_ = false;
};

// Resident and proportional set size of a process, in KiB, from
// /proc/PID/smaps_rollup; zeroes when it cannot be read.
struct Memory {
  long rss_kib = 0;
  long pss_kib = 0;
};

Memory memory_of(pid_t pid) {
  Memory memory;
  std::FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/smaps_rollup").c_str(), "r");
  if (file == nullptr) return memory;
  char line[256];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    std::sscanf(line, "Rss: %ld kB", &memory.rss_kib);
    std::sscanf(line, "Pss: %ld kB", &memory.pss_kib);
  }
  std::fclose(file);
  return memory;
}

// The web line's processes at the name prompt: the session, and the bridge
// it forked (its only child then).
std::vector<Memory> web_memory;
void note_web_memory(pid_t session) {
  web_memory.push_back(memory_of(session));
  std::FILE* file =
      std::fopen(("/proc/" + std::to_string(session) + "/task/" + std::to_string(session) + "/children").c_str(), "r");
  long child = 0;
  if (file != nullptr && std::fscanf(file, "%ld", &child) == 1)
    web_memory.push_back(memory_of(static_cast<pid_t>(child)));
  if (file != nullptr) std::fclose(file);
}

// The same dialogue as one_session's, over the web line.
void web_session(const std::string& nodehost, const std::string& system, UniqueFd listener, sockaddr_in address,
                 int keys, Samples& out) {
  UniqueFd caller(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(caller.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  UniqueFd line(::accept4(listener.get(), nullptr, nullptr, 0));
  listener.reset();
  const pid_t pid = spawn({nodehost, "login", system, "--web"}, line.get());
  line.reset();
  {
    PageSocket page(caller.release());  // the page's socket owns it
    std::string seen;
    if (pid < 0 || !page.wait_for("Name: ", seen)) {
      ++out.failures;
    } else {
      if (web_memory.empty()) note_web_memory(pid);
      int typed = 0;
      for (int k = 0; k < keys; ++k) {
        const bool letter = (k / 20) % 2 == 0;
        const std::string echo = letter ? "a" : "\b \b";
        seen.clear();
        const auto start = Clock::now();
        if (!page.send(letter ? "ka" : "k\b") || !page.wait_for(echo, seen)) {
          ++out.failures;
          break;
        }
        out.echo_ms.push_back(ms_since(start));
        typed += letter ? 1 : -1;
      }
      seen.clear();
      const auto start = Clock::now();
      if (page.send(typed == 0 ? "kx\r" : "k\r") && page.wait_for("Password: ", seen)) {
        out.prompt_ms.push_back(ms_since(start));
      } else {
        ++out.failures;
      }
    }
  }  // the page goes: the caller hangs up
  reap(pid);
}

void one_session(Way way, const std::string& nodehost, const std::string& system, int keys, Samples& out) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // port 0: the system picks one
  socklen_t length = sizeof address;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 1) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  if (way == Way::Web) return web_session(nodehost, system, std::move(listener), address, keys, out);
  UniqueFd caller(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(caller.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  UniqueFd line(::accept4(listener.get(), nullptr, nullptr, 0));  // inherited by the child
  listener.reset();

  std::vector<std::string> login = {nodehost, "login", system, "--charset", "cp437"};
  if (telnet) login.push_back("--telnet");
  pid_t pid = -1;
  if (way == Way::Direct) {
    pid = spawn(login, line.get());
  } else {
    if (way == Way::SocatNoDelay) {
      const int on = 1;
      ::setsockopt(line.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    std::string exec = "EXEC:";
    for (const std::string& word : login) exec += word + (&word == &login.back() ? "" : " ");
    pid = spawn({"socat", "FD:3", exec}, line.get(), true);
  }
  line.reset();

  std::string seen;
  if (pid < 0 || !wait_for(caller.get(), "Name: ", seen)) {
    ++out.failures;
  } else {
    int typed = 0;
    for (int k = 0; k < keys; ++k) {
      // Twenty letters, then twenty backspaces, and again.
      const bool letter = (k / 20) % 2 == 0;
      const std::string key = letter ? "a" : "\b";
      const std::string echo = letter ? "a" : "\b \b";
      seen.clear();
      const auto start = Clock::now();
      if (::write(caller.get(), key.data(), key.size()) != 1 || !wait_for(caller.get(), echo, seen)) {
        ++out.failures;
        break;
      }
      out.echo_ms.push_back(ms_since(start));
      typed += letter ? 1 : -1;
    }
    seen.clear();
    const std::string name = typed == 0 ? "x\r" : "\r";
    const auto start = Clock::now();
    if (::write(caller.get(), name.data(), name.size()) == static_cast<ssize_t>(name.size()) &&
        wait_for(caller.get(), "Password: ", seen)) {
      out.prompt_ms.push_back(ms_since(start));
    } else {
      ++out.failures;
    }
  }
  caller.reset();  // the caller hangs up
  reap(pid);
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  int sessions = 5;
  int keys = 100;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--telnet") == 0) telnet = true;
    if (std::strcmp(argv[i], "--web") == 0) web = telnet = true;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--sessions") == 0) sessions = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--keys") == 0) keys = std::max(1, std::atoi(argv[i + 1]));
  }
  ::signal(SIGPIPE, SIG_IGN);

  const std::string nodehost = program_dir() + "/nodehost";
  char pattern[] = "/tmp/nodelink-echo-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::string system = std::string(pattern) + "/bbs";
  const pid_t init = spawn({nodehost, "init", system, "--nodes", "4", "--sysop", "Sam Sysop"}, -1);
  int status = 0;
  if (init < 0 || ::waitpid(init, &status, 0) != init || status != 0) {
    std::fprintf(stderr, "key_echo_bench: nodehost init %s failed\n", system.c_str());
    return 1;
  }

  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::printf("load average %.2f %.2f %.2f; %d sessions of %d keys each way\n\n", load[0], load[1], load[2], sessions,
              keys);
  std::printf("%-36s %9s %9s %9s %16s %9s\n", "way in", "echo p50", "p90", "p99", "Enter->Password", "failures");
  const struct {
    Way way;
    const char* name;
  } ways[] = {{Way::Direct, "nodehost on the TCP socket"},
              {Way::SocatNoDelay, "socat, nodelay"},
              {Way::Socat, "socat, without nodelay"},
              {Way::Web, "web line (WebSocket), on the socket"}};
  for (const auto& way : ways) {
    // --web: the web line beside the telnet line, both on the socket itself.
    if (web != (way.way == Way::Web) && !(web && way.way == Way::Direct)) continue;
    Samples samples;
    for (int s = 0; s < sessions; ++s) one_session(way.way, nodehost, system, keys, samples);
    std::printf("%-36s %6.3f ms %6.3f ms %6.3f ms %13.3f ms %9d\n", way.name, percentile(samples.echo_ms, 0.5),
                percentile(samples.echo_ms, 0.9), percentile(samples.echo_ms, 0.99), percentile(samples.prompt_ms, 0.5),
                samples.failures);
  }
  if (web_memory.size() == 2) {
    std::printf("\nweb caller at the name prompt: session RSS %ld KiB, PSS %ld KiB; bridge RSS %ld KiB, PSS %ld KiB\n",
                web_memory[0].rss_kib, web_memory[0].pss_kib, web_memory[1].rss_kib, web_memory[1].pss_kib);
  }
  std::filesystem::remove_all(pattern);
  return 0;
}
