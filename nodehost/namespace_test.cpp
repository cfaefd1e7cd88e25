// Sessions in pid namespaces of their own, the stand-in for separate machines
// or containers sharing one system directory: in each, a process id means
// nothing to the others, so only the kernel's locks can tell who is alive.
// Each namespace is made as `unshare --pid --fork --mount-proc` makes one,
// and its init runs nodehost login sessions on pseudo-terminals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <initializer_list>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/node_files.h"
#include "host/terminal/forked_child.h"
#include "host/unique_fd.h"
#include "tests/support/system_dir.h"
#include "tests/support/test_caller.h"
#include "tests/support/test_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kGuard = 60s;  // far beyond any wait that works, sanitized builds included
const std::string kMenuPrompt = "Your choice: ";
const std::string kAllBusy = "All nodes are busy.";

// What a namespace's sessions report, one byte each, in the order they settle.
constexpr char kAtMenu = 'M';  // logged in (and, with keys to type, they have taken effect)
constexpr char kBusy = 'B';    // told that all nodes are busy
constexpr char kFailed = 'F';  // ended or stuck before either

struct NamespacePlan {
  std::string system;
  std::vector<std::string> users;
  std::string keys_at_menu;  // typed once the menu shows
  std::string keys_done;     // the text that shows once they have taken effect
};

// In a child: only the descriptors it is meant to have, so that the ends of
// other namespaces' pipes (and the test's) close when their owners close them.
void close_other_fds(std::initializer_list<int> keep) {
  const long limit = ::sysconf(_SC_OPEN_MAX);
  for (int fd = 3; fd < (limit > 0 && limit < 65536 ? limit : 65536); ++fd) {
    if (std::find(keep.begin(), keep.end(), fd) == keep.end()) ::close(fd);
  }
}

void write_byte(int fd, char byte) {
  while (::write(fd, &byte, 1) < 0 && errno == EINTR) {
  }
}

bool wait_readable(int fd, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    struct pollfd p = {fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// The namespace's init: starts the plan's logins when start_fd ends, reports
// on report_fd how each settled, keeps every session's output drained, and
// hangs them all up when command_fd ends.
[[noreturn]] void namespace_init(const NamespacePlan& plan, int start_fd, int report_fd, int command_fd) {
  char byte;
  while (::read(start_fd, &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(start_fd);
  struct Login {
    std::unique_ptr<TestCaller> caller;
    std::size_t typed_at = std::string::npos;
    bool reported = false;
  };
  std::vector<Login> logins(plan.users.size());
  for (std::size_t i = 0; i < logins.size(); ++i) {
    logins[i].caller = std::make_unique<TestCaller>(
        std::vector<std::string>{NODEHOST_BIN, "login", plan.system, "--user", plan.users[i]});
  }
  const auto report = [&](Login& login, char state) {
    if (login.reported) return;
    login.reported = true;
    write_byte(report_fd, state);
  };
  const auto deadline = Clock::now() + kGuard;
  for (;;) {
    std::vector<struct pollfd> fds;
    fds.push_back({command_fd, POLLIN, 0});
    for (const Login& login : logins) fds.push_back({login.caller->line(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), 50) < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) break;  // the test is done with us
    for (std::size_t i = 0; i < logins.size(); ++i) {
      Login& login = logins[i];
      TestCaller& caller = *login.caller;
      if (caller.line() < 0 || fds[i + 1].revents == 0) continue;
      caller.read_more(0);
      const std::string& out = caller.output();
      if (caller.closed()) {
        if (out.find(kAllBusy) != std::string::npos) report(login, kBusy);
        report(login, kFailed);
        caller.hang_up();
        continue;
      }
      if (login.reported) continue;
      if (out.find(kAllBusy) != std::string::npos) {
        report(login, kBusy);
      } else if (login.typed_at == std::string::npos && out.find(kMenuPrompt) != std::string::npos) {
        if (plan.keys_at_menu.empty()) {
          report(login, kAtMenu);
        } else {
          login.typed_at = out.size();
          caller.type(plan.keys_at_menu);
        }
      } else if (login.typed_at != std::string::npos && out.find(plan.keys_done, login.typed_at) != std::string::npos) {
        report(login, kAtMenu);
      }
    }
    if (Clock::now() > deadline) {
      for (Login& login : logins) report(login, kFailed);
    }
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {  // as init, every orphan in here is ours to reap
    }
  }
  for (Login& login : logins) login.caller->hang_up();  // every caller hangs up
  const auto hang_up_deadline = Clock::now() + 20s;
  while (::waitpid(-1, nullptr, WNOHANG) >= 0 && Clock::now() < hang_up_deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ::_exit(0);
}

// A pid namespace with a private /proc, its init running a plan. Gone,
// every process in it with it, when the object goes or when killed.
class PidNamespace {
 public:
  PidNamespace(const NamespacePlan& plan, int start_fd) {
    int setup[2], reports[2], commands[2];
    if (::pipe2(setup, O_CLOEXEC) != 0 || ::pipe2(reports, O_CLOEXEC) != 0 || ::pipe2(commands, O_CLOEXEC) != 0) {
      refused_ = std::strerror(errno);
      return;
    }
    outer_ = ::fork();
    if (outer_ == 0) {
      close_other_fds({setup[1], reports[1], commands[0], start_fd});
      if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        const std::string why = std::string("R") + std::strerror(errno) + "\n";
        [[maybe_unused]] ssize_t put = ::write(setup[1], why.data(), why.size());
        ::_exit(1);
      }
      const pid_t init = ::fork();  // pid 1 of the new namespace
      if (init == 0) {
        // Its own /proc, or the reason there is none; the setup pipe ends
        // when both this process and its parent have had their say.
        const bool mounted = ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0;
        const std::string said = mounted ? std::string("M\n") : std::string("R") + std::strerror(errno) + "\n";
        [[maybe_unused]] ssize_t put = ::write(setup[1], said.data(), said.size());
        ::close(setup[1]);
        if (!mounted) ::_exit(1);
        namespace_init(plan, start_fd, reports[1], commands[0]);
      }
      const std::string told = "P" + std::to_string(init) + "\n";
      [[maybe_unused]] ssize_t put = ::write(setup[1], told.data(), told.size());
      ::close(setup[1]);
      ::close(reports[1]);
      ::close(commands[0]);
      int status = 0;
      while (::waitpid(init, &status, 0) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(setup[1]);
    ::close(reports[1]);
    ::close(commands[0]);
    report_.reset(reports[0]);
    command_.reset(commands[1]);
    // A line each, in either order: "R<why>" from a step that was refused,
    // else "M" (its /proc is mounted) and "P<pid>" (its init as seen from here).
    const std::string told = read_until_eof(setup[0]);
    ::close(setup[0]);
    bool mounted = false;
    for (std::size_t at = 0; at < told.size();) {
      const std::size_t end = std::min(told.find('\n', at), told.size());
      const std::string line = told.substr(at, end - at);
      at = end + 1;
      if (line.empty()) continue;
      if (line[0] == 'R') refused_ = line.size() > 1 ? line.substr(1) : "refused";
      if (line[0] == 'M') mounted = true;
      if (line[0] == 'P') init_ = static_cast<pid_t>(std::stoi(line.substr(1)));
    }
    if (refused_.empty() && (!mounted || init_ <= 0)) refused_ = "the namespace's first process did not start";
  }
  ~PidNamespace() {
    command_.reset();  // its init hangs every session up and ends
    report_.reset();
    if (outer_ <= 0) return;
    const auto deadline = Clock::now() + kGuard;
    while (::waitpid(outer_, nullptr, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        kill();
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  PidNamespace(const PidNamespace&) = delete;
  PidNamespace& operator=(const PidNamespace&) = delete;

  // Why the namespace could not be made; empty when it was.
  const std::string& refused() const { return refused_; }

  // The next count reports of its sessions.
  std::string reports(std::size_t count) {
    std::string got;
    const auto deadline = Clock::now() + kGuard;
    while (got.size() < count && wait_readable(report_.get(), deadline)) {
      char byte;
      const ssize_t n = ::read(report_.get(), &byte, 1);
      if (n <= 0) break;
      got += byte;
    }
    return got;
  }

  // SIGKILL to its init: the kernel kills everything in the namespace.
  void kill() {
    if (init_ > 0) ::kill(init_, SIGKILL);
    init_ = -1;
    if (outer_ > 0) ::waitpid(outer_, nullptr, 0);
    outer_ = -1;
  }

 private:
  pid_t outer_ = -1;
  pid_t init_ = -1;
  UniqueFd report_;
  UniqueFd command_;
  std::string refused_;
};

// A pipe whose read end starts namespaces and whose closed write end is the go.
struct StartGun {
  PipePair ends = make_pipe(O_CLOEXEC);
  StartGun() { EXPECT_TRUE(ends.read); }
  ~StartGun() { fire(); }
  int read_end() const { return ends.read.get(); }
  void fire() { ends.write.reset(); }
};

class NamespaceLoginTest : public ::testing::Test {
 protected:
  void make_system(int nodes, const std::vector<std::pair<std::string, std::string>>& users) {
    ASSERT_EQ(run_program({NODEHOST_BIN, "init", sys(), "--nodes", std::to_string(nodes), "--sysop", "Sys Op"}).status,
              0);
    for (const auto& [name, alias] : users) {
      std::vector<std::string> args = {NODEHOST_BIN, "user", "add", sys(), "--name", name};
      if (!alias.empty()) args.insert(args.end(), {"--alias", alias});
      ASSERT_EQ(run_program(args).status, 0);
    }
  }
  std::vector<std::string> node_names() const { return dir.online_names("bbs/ONLINE.PRO"); }
  // Waits for the node table's lock once, then for the locks of nodes
  // first..last in ONLINE.LCK (a sweeper holds a dead node's while it
  // clears the node's files): whatever sweep was under way is done.
  void wait_until_swept(int first, int last) const {
    for (const auto& [file, start, length] :
         {std::tuple{"bbs/ONLINE.PRO", 0, 0}, std::tuple{"bbs/ONLINE.LCK", first, last - first + 1}}) {
      const UniqueFd fd(::open(dir.file(file).c_str(), O_RDWR | O_CLOEXEC));
      ASSERT_TRUE(fd) << file;
      struct flock lock {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      lock.l_start = start;
      lock.l_len = length;
      while (::fcntl(fd.get(), F_OFD_SETLKW, &lock) != 0 && errno == EINTR) {
      }
    }
  }
  std::string sys() const { return dir.file("bbs"); }

  SystemDir dir;
};

#define SKIP_WITHOUT_NAMESPACES(ns)                                        \
  if (!(ns).refused().empty())                                             \
  GTEST_SKIP() << "pid namespaces cannot be made here (" << (ns).refused() \
               << "); these tests need root, or a system that allows unshare --pid --fork --mount-proc"

TEST_F(NamespaceLoginTest, LoginsFromThreeNamespacesAtOnceNeverShareANode) {
  constexpr int kNodes = 8;
  constexpr int kPerNamespace = 4;
  std::vector<std::pair<std::string, std::string>> users;
  for (int i = 0; i < 3 * kPerNamespace; ++i) users.emplace_back("Caller " + std::to_string(i), "");
  make_system(kNodes, users);

  StartGun gun;
  std::vector<std::unique_ptr<PidNamespace>> spaces;
  for (int space = 0; space < 3; ++space) {
    NamespacePlan plan{sys(), {}, "", ""};
    for (int i = 0; i < kPerNamespace; ++i)
      plan.users.push_back(users[static_cast<std::size_t>(space * kPerNamespace + i)].first);
    spaces.push_back(std::make_unique<PidNamespace>(plan, gun.read_end()));
    SKIP_WITHOUT_NAMESPACES(*spaces.back());
  }
  gun.fire();

  std::string all;
  for (auto& space : spaces) all += space->reports(kPerNamespace);
  EXPECT_EQ(std::count(all.begin(), all.end(), kAtMenu), kNodes) << all;
  EXPECT_EQ(std::count(all.begin(), all.end(), kBusy), 3 * kPerNamespace - kNodes) << all;
  // Every session is still on: a node taken over would show as a name missing here.
  const std::vector<std::string> names = node_names();
  const std::set<std::string> distinct(names.begin(), names.end());
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kNodes));
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kNodes));
  EXPECT_EQ(distinct.count(""), 0u);
}

TEST_F(NamespaceLoginTest, KillingANamespaceFreesItsNodesWithOneLogoffNoticeEach) {
  make_system(5, {{"Ann Smith", "Annie"}, {"Bob Jones", ""}, {"Cid Moss", ""}, {"Dee Ray", ""}});

  // Ann and Bob at their menus on nodes 1 and 2, in the namespace to be killed.
  StartGun first_gun;
  PidNamespace doomed({sys(), {"Ann Smith", "Bob Jones"}, "", ""}, first_gun.read_end());
  SKIP_WITHOUT_NAMESPACES(doomed);
  first_gun.fire();
  ASSERT_EQ(doomed.reports(1), std::string(1, kAtMenu));
  ASSERT_EQ(doomed.reports(1), std::string(1, kAtMenu));
  // Cid and Dee on nodes 3 and 4 in another, in the viewer, so their notices
  // wait in their files rather than being shown.
  StartGun second_gun;
  PidNamespace survivors({sys(), {"Cid Moss", "Dee Ray"}, "w", "message a node"}, second_gun.read_end());
  SKIP_WITHOUT_NAMESPACES(survivors);
  second_gun.fire();
  ASSERT_EQ(survivors.reports(2), std::string(2, kAtMenu));
  // Each namespace's two sessions log in at once, in either order.
  const std::vector<std::string> before = node_names();
  ASSERT_EQ(std::set<std::string>(before.begin(), before.begin() + 2),
            (std::set<std::string>{"Ann Smith", "Bob Jones"}));
  ASSERT_EQ(std::set<std::string>(before.begin() + 2, before.begin() + 4),
            (std::set<std::string>{"Cid Moss", "Dee Ray"}));
  const int ann_node = before[0] == "Ann Smith" ? 1 : 2;
  ASSERT_TRUE(dir.exists("bbs/USERDOES.1"));
  dir.write("bbs/NOTIFY.1", "for whoever is on node 1 only\n");

  const auto killed_at = Clock::now();
  doomed.kill();
  const auto bound = killed_at + 5s;
  std::vector<std::string> names = node_names();
  while ((names[0] != "" || names[1] != "") && Clock::now() < bound) {
    std::this_thread::sleep_for(10ms);
    names = node_names();
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed_at).count();
  ASSERT_EQ(names, (std::vector<std::string>{"", "", before[2], before[3], ""})) << "within 5 s of the SIGKILL";
  std::cout << "[ measured ] SIGKILL to nodes 1 and 2 free: " << took << " ms\n";
  RecordProperty("sigkill_to_free_ms", static_cast<int>(took));

  wait_until_swept(1, 2);
  const std::multiset<std::string> expected = {"Annie has logged off node " + std::to_string(ann_node),
                                               "Bob Jones has logged off node " + std::to_string(3 - ann_node)};
  for (const char* file : {"bbs/NOTIFY.3", "bbs/NOTIFY.4"}) {
    std::multiset<std::string> lines;
    const std::string text = dir.read(file);
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = std::min(text.find('\n', at), text.size());
      lines.insert(text.substr(at, end - at));
      at = end + 1;
    }
    EXPECT_EQ(lines, expected) << file << ": " << text;
  }
  EXPECT_FALSE(dir.exists("bbs/NOTIFY.1") || dir.exists("bbs/USERDOES.1") || dir.exists("bbs/USERDOES.2"))
      << "what the dead sessions left goes with them";
  EXPECT_FALSE(dir.exists("bbs/NOTIFY.5"));
}

}  // namespace
