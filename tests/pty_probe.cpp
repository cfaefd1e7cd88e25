// A stand-in module for the runner and command tests. It shows what it was
// given and behaves as told by its first parameter:
//   echo STATUS   prints its arguments and terminal state, then echoes every
//                 read as [bytes] until it reads 'q', and exits with STATUS
//   hangup FILE   reads until SIGHUP, stores what it read in FILE, exits 3
//   work FILE     never reads: writes FILE and exits 0, hang-up or not
//   flood N       writes N bytes (a counting pattern) and exits 0
//   context       prints the host data handed over to it, exits 0
//   fds           prints the numbers of its open descriptors, exits 0
//   size          prints its terminal's size as size:ROWSxCOLUMNS for every
//                 's' it reads, until it reads 'q'; exits 0
// A SIGHUP during a read ends every mode but work with status 3; a FILE that
// cannot be written ends hangup and work with status 6.
#include <dirent.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/best_effort.h"
#include "host/host_context.h"

namespace {

volatile std::sig_atomic_t hung_up = 0;
void on_hangup(int) { hung_up = 1; }

void say(const std::string& text) {
  std::string_view rest(text);
  while (!rest.empty()) {
    const ssize_t n = ::write(1, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool store(const char* path, const std::string& bytes) {
  FILE* f = std::fopen(path, "wb");
  if (f == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && written;
}

// One read; false on SIGHUP or end of input.
bool read_some(std::string& out) {
  char buffer[4096];
  const ssize_t n = ::read(0, buffer, sizeof buffer);
  if (n > 0) {
    out.assign(buffer, static_cast<std::size_t>(n));
    return true;
  }
  return false;
}

int echo(int argc, char** argv, int status) {
  std::string intro = "argv:";
  for (int i = 0; i < argc; ++i) intro += std::string(i == 0 ? "" : "|") + argv[i];
  struct termios t {};
  const bool tty = ::isatty(0) != 0 && ::isatty(1) != 0 && ::tcgetattr(0, &t) == 0;
  intro += tty ? ((t.c_lflag & (ICANON | ECHO)) == 0 ? " tty:raw" : " tty:cooked") : " tty:none";
  intro += ::getsid(0) == ::getpid() ? " session:own" : " session:shared";
  say(intro + "\r\n");
  std::string got;
  while (read_some(got)) {
    say("[" + got + "]");
    if (got.find('q') != std::string::npos) return status;
  }
  return hung_up != 0 ? 3 : 4;
}

int hangup(const char* path) {
  std::string all;
  std::string got;
  say("waiting\r\n");
  while (read_some(got)) all += got;
  if (!store(path, all)) return 6;
  return hung_up != 0 ? 3 : 4;
}

int flood(long count) {
  std::string bytes(static_cast<std::size_t>(count), '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
  say(bytes);
  return 0;
}

int context() {
  const char* path = std::getenv(kContextEnvVar);
  HostContext c{};
  if (path == nullptr || !read_host_context(path, c)) {
    say("no context\r\n");
    return 5;
  }
  struct stat file {};
  struct stat dir {};
  ::stat(path, &file);
  const std::string dir_path = std::string(path).substr(0, std::string(path).rfind('/'));
  ::stat(dir_path.c_str(), &dir);
  char text[1024];
  format_into(
      text, sizeof text,
      "file=%s mode=%o dirmode=%o node=%u users=%d name=%s flags=%u path=%s sysop=%s text=%s nodes=%d hide=%d\r\n",
      path, file.st_mode & 0777, dir.st_mode & 0777, c.data.node_number, c.data.user_count, c.data.current_user.name,
      c.data.current_user.flags, c.data.system_path, c.data.config.sysop_name, c.data.config.text_path,
      c.data.config.node_count, c.data.config.hide_sysop);
  say(text);
  return 0;
}

int open_fds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) {
    say("no /proc\r\n");
    return 5;
  }
  std::string list = "fds:";
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == ::dirfd(dir)) continue;
    list += std::string(" ") + entry->d_name;
  }
  ::closedir(dir);
  say(list + "\r\n");
  return 0;
}

int window_size() {
  std::string got;
  while (read_some(got)) {
    for (char c : got) {
      if (c == 'q') return 0;
      if (c != 's') continue;
      struct winsize size {};
      ::ioctl(1, TIOCGWINSZ, &size);
      say("size:" + std::to_string(size.ws_row) + "x" + std::to_string(size.ws_col) + "\r\n");
    }
  }
  return hung_up != 0 ? 3 : 4;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "work" && argc > 2) {
    return store(argv[2], "done") ? 0 : 6;
  }
  struct sigaction action {};
  action.sa_handler = on_hangup;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGHUP, &action, nullptr);  // no SA_RESTART: a read ends with EINTR
  if (mode == "echo" && argc > 2) return echo(argc, argv, std::atoi(argv[2]));
  if (mode == "hangup" && argc > 2) return hangup(argv[2]);
  if (mode == "flood" && argc > 2) return flood(std::atol(argv[2]));
  if (mode == "context") return context();
  if (mode == "fds") return open_fds();
  if (mode == "size") return window_size();
  say("unknown mode\r\n");
  return 6;
}
