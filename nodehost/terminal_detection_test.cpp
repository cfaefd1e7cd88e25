// Callers' terminals as nodehost login meets them over TCP, the connection
// handed over as systemd's socket units hand it: scripted terminals that
// answer the probe in every way a real one might, speaking telnet or plain
// TCP; a real telnet client in tmux; and a caller whose link is cut, in
// network namespaces of its own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/unique_fd.h"
#include "tests/support/system_dir.h"
#include "tests/support/test_caller.h"
#include "tests/support/test_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace std::string_literals;

// Bounds each wait on a session or a screen, so that a session that hangs fails the test instead
// of blocking it.
constexpr auto kGuard = 30s;
constexpr const char* kPassword = "open sesame";
const std::string kMenuPrompt = "Your choice: ";
// A std::string rather than a literal, so that + with a char appends a byte; on a const char* it
// would move the pointer.
const std::string kIac = "\xff"s;
// WILL to DONT are the consecutive values 251 to 254, which lets take() recognise a negotiation by
// range.
constexpr unsigned char kWill = 251, kWont = 252, kDo = 253, kDont = 254, kSb = 250, kSe = 240;
constexpr unsigned char kNaws = 31, kTtype = 24;

// A board of 18 nodes and Ann, with her password; nothing else on.
class Board {
 public:
  Board() {
    EXPECT_EQ(nodehost({"init", sys(), "--nodes", "18", "--sysop", "Sys Op"}).status, 0);
    EXPECT_EQ(nodehost({"user", "add", sys(), "--name", "Ann Smith", "--location", "Springfield"}).status, 0);
    EXPECT_EQ(
        nodehost({"user", "passwd", sys(), "Ann Smith", "--password-stdin"}, std::string(kPassword) + "\n").status, 0);
  }
  static ProgramResult nodehost(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), NODEHOST_BIN);
    return run_program(args, input);
  }
  std::string sys() const { return dir.file("bbs"); }
  std::string log() const { return dir.read("bbs/nodehost.log"); }
  // Replaces the line of nodehost.toml that starts with prefix.
  void configure(const std::string& prefix, const std::string& line) const {
    ASSERT_TRUE(dir.replace_line("bbs/nodehost.toml", prefix, line)) << prefix;
  }
  SystemDir dir;
};

// nodehost login on one accepted TCP connection, as its standard input and
// output (systemd's Accept=yes, inetd); the test holds the caller's end.
// The probe keeps its own wait, which the scripts' delays are set against;
// the line is not held open long after the call's last words.
std::unique_ptr<TestCaller> tcp_login(const Board& board, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {NODEHOST_BIN, "login", board.sys()};
  argv.insert(argv.end(), args.begin(), args.end());
  return TestCaller::over_tcp(argv, {"-SSH_CLIENT", "-SSH_CONNECTION", "-SOCAT_PEERADDR", "REMOTE_ADDR=127.0.0.1",
                                     std::string(kSessionTimesVariable) + "=last_words=100"});
}

// How a scripted terminal answers.
struct Script {
  const char* what;
  bool telnet;                      // speaks telnet (else plain TCP, deaf to it)
  bool answers;                     // answers ESC [ 6 n
  int mark_column;                  // where the cursor is after the mark: 2 UTF-8, 3 CP437
  std::chrono::milliseconds delay;  // before answering
  bool garbage;                     // answers with something that is no report
  bool naws;                        // a telnet client reporting its size
  std::string expected;             // what the log's login line names
  std::string separator;            // how the viewer's separator line arrives
  bool type_ahead;                  // the name typed while the probe waits
  bool telnet_port = false;         // served as telnet whatever the client speaks
};

// The caller's side: a terminal with a screen of 25x80 that answers the
// probe as scripted, and types as a caller would.
class ScriptedCaller {
 public:
  ScriptedCaller(std::unique_ptr<TestCaller> line, const Script& script) : line_(std::move(line)), script_(script) {
    line_->on_arrival([this](std::string_view bytes, std::string& shown) {
      take(bytes, shown);
      answer_questions(shown);
    });
  }

  // Reads until text shows up in what the caller was shown; false after the
  // guard time or when the line closes.
  bool wait_for(const std::string& text) { return line_->wait_for(text); }
  void type(const std::string& bytes) { line_->type(bytes); }
  const std::string& shown() const { return line_->output(); }
  // Everything shown from where the next wait will look.
  std::string unseen() const { return line_->unseen(); }
  TestCaller& line() { return *line_; }

 private:
  // Answers the probe's questions that have arrived (as scripted).
  void answer_questions(const std::string& shown) {
    std::size_t at;
    while ((at = shown.find("\x1b[6n", asked_at_)) != std::string::npos) {
      asked_at_ = at + 4;
      ++questions_;
      if (!script_.answers) continue;
      if (questions_ == 1) std::this_thread::sleep_for(script_.delay);
      if (script_.garbage) {
        type(questions_ == 1 ? "\x1b[;R" : "\x1b[0n");  // no position; a status report instead
      } else if (questions_ == 1) {
        type("\x1b[1;" + std::to_string(script_.mark_column) + "R");
      } else {
        type("\x1b[25;80R");
      }
    }
  }

  // A telnet client takes the protocol out and answers it; a plain TCP one
  // shows every byte.
  void take(std::string_view bytes, std::string& shown) {
    for (char c : bytes) {
      const auto b = static_cast<unsigned char>(c);
      if (!script_.telnet) {
        shown += c;
        continue;
      }
      command_ += c;
      if (command_.size() == 1) {
        if (b != 0xFF) {
          shown += c;
          command_.clear();
        }
        continue;
      }
      const auto verb = static_cast<unsigned char>(command_[1]);
      if (verb == 0xFF) {
        shown += c;
        command_.clear();
      } else if (verb >= kWill && verb <= kDont) {
        if (command_.size() == 3) negotiate(verb, b);
      } else if (verb == kSb) {
        if (command_.size() >= 2 && b == kSe && command_[command_.size() - 2] == '\xff') subnegotiate();
      } else {
        command_.clear();
      }
    }
  }
  void negotiate(unsigned char verb, unsigned char option) {
    command_.clear();
    if (verb == kDo && option == kNaws && script_.naws) {
      type(kIac + static_cast<char>(kWill) + static_cast<char>(kNaws));
      type(kIac + static_cast<char>(kSb) + static_cast<char>(kNaws) + "\0\x50\0\x19"s + kIac + static_cast<char>(kSe));
    } else if (verb == kDo && option == kTtype) {
      type(kIac + static_cast<char>(kWont) + static_cast<char>(option));
    } else if (verb == kDo) {
      type(kIac + static_cast<char>(option == kNaws ? kWont : kWill) + static_cast<char>(option));
    } else if (verb == kWill) {
      type(kIac + static_cast<char>(kDo) + static_cast<char>(option));
    }
  }
  void subnegotiate() { command_.clear(); }

  std::unique_ptr<TestCaller> line_;
  Script script_;
  std::size_t asked_at_ = 0;
  int questions_ = 0;
  std::string command_;
};

// Text as shown, without the escape sequences that colour and place it.
std::string without_escapes(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      i += 2;
      while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7e)) ++i;
      continue;
    }
    out += text[i];
  }
  return out;
}

class ScriptedTerminals : public ::testing::TestWithParam<Script> {};

// Found by googletest through the namespace of Script, so a failing case is named by its terminal
// and connection instead of a dump of bytes.
void PrintTo(const Script& s, std::ostream* os) {
  *os << s.what << (s.telnet ? " over telnet" : s.telnet_port ? " over raw TCP to the telnet port" : " over raw TCP");
}

TEST_P(ScriptedTerminals, TheProbeDecidesTheCall) {
  const Script& script = GetParam();
  Board board;
  const bool telnet_port = script.telnet || script.telnet_port;
  ScriptedCaller caller(
      tcp_login(board, telnet_port ? std::vector<std::string>{"--telnet"} : std::vector<std::string>{}), script);
  if (script.type_ahead) caller.type("Ann Smith\r");
  ASSERT_TRUE(caller.wait_for("Name: ")) << caller.shown();
  if (!script.type_ahead) caller.type("Ann Smith\r");
  ASSERT_TRUE(caller.wait_for("Password: ")) << caller.shown();
  caller.type(std::string(kPassword) + "\r");
  ASSERT_TRUE(caller.wait_for(kMenuPrompt)) << caller.shown();
  caller.type("w");
  ASSERT_TRUE(caller.wait_for("message a node")) << caller.shown();
  const std::string viewer = caller.shown();
  caller.type("q");
  ASSERT_TRUE(caller.wait_for(kMenuPrompt)) << caller.shown();
  caller.type("g");
  ASSERT_TRUE(caller.wait_for("Goodbye.")) << caller.shown();

  EXPECT_NE(board.log().find("login on node 1: \"Ann Smith\" from 127.0.0.1 (" + script.expected + ")"),
            std::string::npos)
      << board.log();
  EXPECT_NE(viewer.find(script.separator + script.separator + script.separator), std::string::npos) << viewer;
  const bool ansi = script.expected.starts_with("ansi");
  EXPECT_EQ(viewer.find("\x1b[6;1H") != std::string::npos, ansi) << "the list placed by rows: " << viewer;
  // 18 nodes fit a screen of 25 rows unpaged; the plain layout never pages.
  EXPECT_EQ(viewer.find(" of 18"), std::string::npos) << viewer;
  EXPECT_NE(without_escapes(viewer).find("M = message a node"), std::string::npos) << viewer;
  // The probe is erased: its line is cleared at once after the answers.
  const std::string questions = "\r\xc3\xa4\x1b[6n\x1b[999;999H\x1b[6n";
  const std::size_t probe = caller.shown().find(questions);
  ASSERT_NE(probe, std::string::npos) << caller.shown();
  const std::string after = caller.shown().substr(probe + questions.size(), 24);
  if (script.expected.starts_with("ansi")) {
    EXPECT_EQ(after.substr(0, 9), "\x1b[1;1H\x1b[K") << testing::PrintToString(after);
  } else {
    EXPECT_EQ(after.substr(0, 26 > after.size() ? after.size() : 26), "\r" + std::string(23, ' '))
        << testing::PrintToString(after);
  }
}

// The same horizontal line in two encodings: three bytes in UTF-8, one in CP437. Finding the right
// one shows that the detected character set is really used for output.
const std::string kBox = "\xE2\x94\x80", kCp437Box = "\xC4";

// Six kinds of terminal, each over telnet and over plain TCP, and two of them once more as plain
// TCP on the telnet port: 14 cases.
std::vector<Script> scripts() {
  // The telnet flag given here is overwritten below. Terminals that do not answer, or answer
  // garbage, are expected to fall back to plain, cp437 and 24x80.
  const std::vector<Script> kinds = {
      {"a UTF-8 ANSI terminal", true, true, 2, 0ms, false, true, "ansi, utf8, 25x80", kBox, true},
      {"a CP437 ANSI terminal", true, true, 3, 0ms, false, true, "ansi, cp437, 25x80", kCp437Box, false},
      {"a terminal that never answers", true, false, 0, 0ms, false, false, "plain, cp437, 24x80", "-", false},
      {"a terminal that answers slowly", true, true, 2, 400ms, false, false, "ansi, utf8, 25x80", kBox, false},
      {"a terminal that answers garbage", true, true, 2, 0ms, true, false, "plain, cp437, 24x80", "-", false},
      {"an 80x25 terminal without NAWS", true, true, 3, 0ms, false, false, "ansi, cp437, 25x80", kCp437Box, false},
  };
  std::vector<Script> all;
  for (bool telnet : {true, false}) {
    for (Script s : kinds) {
      s.telnet = telnet;
      // The size report is part of telnet, so a plain TCP client has none to send.
      s.naws = s.naws && telnet;
      all.push_back(s);
    }
  }
  // One port serves both: a raw TCP terminal program on the telnet port
  // ignores the negotiation, which the probe's erasing takes off its screen.
  for (std::size_t i : {0u, 2u}) {
    Script s = kinds[i];
    s.telnet = false;
    s.naws = false;
    s.telnet_port = true;
    all.push_back(s);
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(Callers, ScriptedTerminals, ::testing::ValuesIn(scripts()));

TEST(TerminalForcing, ForcedSettingsWinAndTheStoredRecordIsNotChanged) {
  Board board;
  ASSERT_EQ(Board::nodehost({"user", "add", board.sys(), "--name", "Bob Jones", "--ascii"}).status, 0);
  ASSERT_EQ(
      Board::nodehost({"user", "passwd", board.sys(), "Bob Jones", "--password-stdin"}, std::string(kPassword) + "\n")
          .status,
      0);
  const Script utf8_terminal = {"", false, true, 2, 0ms, false, false, "", "", false};
  const struct {
    std::vector<std::string> args;
    std::string config_prefix, config_line;
    std::string user;
    std::string expected;
  } cases[] = {
      {{"--charset", "cp437"}, "", "", "Ann Smith", "ansi, cp437, 25x80"},
      {{"--ansi", "no"}, "", "", "Ann Smith", "plain, utf8, 25x80"},
      {{}, "ansi", "ansi = \"no\"", "Ann Smith", "plain, utf8, 25x80"},
      {{"--ansi", "auto"}, "ansi", "ansi = \"no\"", "Ann Smith", "ansi, utf8, 25x80"},
      {{}, "charset", "charset = \"cp437\"", "Ann Smith", "ansi, cp437, 25x80"},
      {{}, "", "", "Bob Jones", "ansi, utf8, 25x80"},  // detected; his record still makes it plain text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args) + " " + c.config_line + " " + c.user);
    const std::string original = board.dir.read("bbs/nodehost.toml");
    if (!c.config_prefix.empty()) board.configure(c.config_prefix, c.config_line);
    board.dir.remove("bbs/nodehost.log");
    {
      ScriptedCaller caller(tcp_login(board, c.args), utf8_terminal);
      ASSERT_TRUE(caller.wait_for("Name: ")) << caller.shown();
      caller.type(c.user + "\r");
      ASSERT_TRUE(caller.wait_for("Password: ")) << caller.shown();
      caller.type(std::string(kPassword) + "\r");
      ASSERT_TRUE(caller.wait_for(kMenuPrompt)) << caller.shown();
      caller.type("w");
      ASSERT_TRUE(caller.wait_for("message a node")) << caller.shown();
      const bool ansi = c.expected.starts_with("ansi") && c.user != "Bob Jones";
      EXPECT_EQ(caller.shown().find("\x1b[6;1H") != std::string::npos, ansi) << caller.shown();
      caller.type("q");
      ASSERT_TRUE(caller.wait_for(kMenuPrompt)) << caller.shown();
      caller.type("g");
      ASSERT_TRUE(caller.wait_for("Goodbye.")) << caller.shown();
    }
    EXPECT_NE(board.log().find("(" + c.expected + ")"), std::string::npos) << board.log();
    board.dir.write("bbs/nodehost.toml", original);
  }
  const ProgramResult users = Board::nodehost({"user", "list", board.sys()});
  EXPECT_NE(users.out.find("ANSI"), std::string::npos) << users.out;
  EXPECT_NE(users.out.find("ASCII"), std::string::npos) << "the stored record is unchanged: " << users.out;
}

}  // namespace

namespace {

// A port on 127.0.0.1 whose one connection goes to nodehost login as
// systemd would hand it over.
class ListeningLogin {
 public:
  explicit ListeningLogin(const Board& board) : board_(board) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_.get(), 1), 0);
    EXPECT_EQ(::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
  }
  ~ListeningLogin() {
    listener_.reset();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }
  ListeningLogin(const ListeningLogin&) = delete;
  ListeningLogin& operator=(const ListeningLogin&) = delete;
  int port() const { return port_; }

  // Waits for the connection and starts the session on it.
  bool serve(const std::vector<std::string>& args) {
    struct pollfd p = {listener_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kGuard).count())) <= 0) return false;
    const UniqueFd accepted(::accept4(listener_.get(), nullptr, nullptr, 0));
    if (!accepted) return false;
    const int line = accepted.get();
    std::vector<std::string> argv = {NODEHOST_BIN, "login", board_.sys()};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(line, 0);
      ::dup2(line, 1);
      ::setenv("REMOTE_ADDR", "127.0.0.1", 1);
      std::vector<char*> args_c;
      for (const auto& arg : argv) args_c.push_back(const_cast<char*>(arg.c_str()));
      args_c.push_back(nullptr);
      ::execv(args_c[0], args_c.data());
      ::_exit(126);
    }
    return true;
  }

 private:
  const Board& board_;
  UniqueFd listener_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// A tmux server of the test's own, with one window of a given size.
class Tmux {
 public:
  // The process number in the socket's name keeps this server apart from the user's own and from
  // those of other test runs. The session is detached, so its size comes from -x and -y and not
  // from a terminal.
  Tmux(const std::string& command, int rows, int cols) : socket_("nodelink-test-" + std::to_string(::getpid())) {
    started_ = run({"new-session", "-d", "-x", std::to_string(cols), "-y", std::to_string(rows), command}).status == 0;
  }
  ~Tmux() { run({"kill-server"}); }
  bool started() const { return started_; }
  ProgramResult run(std::vector<std::string> args) const {
    // -f /dev/null keeps the user's configuration out, and -u with a UTF-8 locale makes tmux treat
    // the window as UTF-8, without which the box lines could not be recognised in the capture.
    args.insert(args.begin(), {"/usr/bin/env", "LANG=C.UTF-8", "tmux", "-u", "-L", socket_, "-f", "/dev/null"});
    return run_program(args);
  }
  // -l sends the text literally; without it tmux would take words that match the names of keys as
  // those keys. enter() relies on just that and leaves it out.
  void keys(const std::string& text) const { run({"send-keys", "-t", "0", "-l", text}); }
  void enter() const { run({"send-keys", "-t", "0", "Enter"}); }
  // What the window shows (capture-pane drops the blanks that end a row).
  std::string screen() const { return run({"capture-pane", "-p", "-t", "0"}).out; }
  // Searches the window as it stands and remembers nothing, unlike ScriptedCaller: text still on
  // the screen from before matches at once.
  bool wait_for(const std::string& text) const {
    const auto deadline = Clock::now() + kGuard;
    while (screen().find(text) == std::string::npos) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

 private:
  std::string socket_;
  bool started_ = false;
};

TEST(RealClients, TelnetInTmuxIsAUtf8AnsiTerminalOfItsSize) {
  if (!on_path("tmux") || !on_path("telnet")) GTEST_SKIP() << "tmux or telnet is not installed";
  Board board;
  // Before the Tmux, which needs the port, and therefore destroyed after it: telnet is gone by the
  // time the session is told to end.
  ListeningLogin login(board);
  const Tmux tmux("telnet 127.0.0.1 " + std::to_string(login.port()), 25, 80);
  ASSERT_TRUE(tmux.started());
  // Telnet may have connected already; the connection then waits in the listen queue.
  ASSERT_TRUE(login.serve({"--telnet"}));
  // Without the blank after the colon, since the capture drops those at the end of a row.
  ASSERT_TRUE(tmux.wait_for("Name:")) << tmux.screen();
  EXPECT_EQ(tmux.screen().find("[6n"), std::string::npos) << "the probe is erased:\n" << tmux.screen();
  tmux.keys("Ann Smith");
  tmux.enter();
  ASSERT_TRUE(tmux.wait_for("Password:")) << tmux.screen();
  tmux.keys(kPassword);
  tmux.enter();
  ASSERT_TRUE(tmux.wait_for("Your choice:")) << tmux.screen();
  tmux.keys("w");
  ASSERT_TRUE(tmux.wait_for("message a node")) << tmux.screen();
  const std::string screen = tmux.screen();
  // The capture is in UTF-8, and this is the line as tmux drew it, not the bytes that the session
  // sent.
  EXPECT_NE(screen.find("\u2500\u2500\u2500"), std::string::npos) << screen;
  EXPECT_EQ(screen.find(" of 18"), std::string::npos) << "18 nodes fit 25 rows:\n" << screen;
  tmux.keys("q");
  ASSERT_TRUE(tmux.wait_for("Your choice:")) << tmux.screen();
  tmux.keys("g");
  ASSERT_TRUE(tmux.wait_for("Goodbye.")) << tmux.screen();
  EXPECT_NE(board.log().find("from 127.0.0.1 (ansi, utf8, 25x80)"), std::string::npos) << board.log();
}

}  // namespace

namespace {

// Two network namespaces joined by a veth pair: the board's side and the
// caller's, so that the link between them can be cut as a cable is pulled.
class CutableLink {
 public:
  CutableLink() {
    // At most five digits, so that a device name such as nlb12345 stays well within the 15
    // characters Linux allows.
    const std::string id = std::to_string(::getpid() % 100000);
    board_ns_ = "nlboard" + id;
    caller_ns_ = "nlcaller" + id;
    board_dev_ = "nlb" + id;
    caller_dev_ = "nlc" + id;
    if (::geteuid() != 0) {
      why_not_ = "not root: network namespaces cannot be made";
      return;
    }
    if (!on_path("ip")) {
      why_not_ = "ip (iproute2) is not installed";
      return;
    }
    // The order matters: moving a device to another namespace takes its addresses away and sets it
    // down, so addresses and "up" come after the move. A /30 has two host addresses, one for each
    // side.
    const std::vector<std::vector<std::string>> steps = {
        {"netns", "add", board_ns_},
        {"netns", "add", caller_ns_},
        {"link", "add", board_dev_, "type", "veth", "peer", "name", caller_dev_},
        {"link", "set", board_dev_, "netns", board_ns_},
        {"link", "set", caller_dev_, "netns", caller_ns_},
        {"-n", board_ns_, "addr", "add", "10.250.0.1/30", "dev", board_dev_},
        {"-n", caller_ns_, "addr", "add", "10.250.0.2/30", "dev", caller_dev_},
        {"-n", board_ns_, "link", "set", board_dev_, "up"},
        {"-n", caller_ns_, "link", "set", caller_dev_, "up"},
    };
    for (const auto& step : steps) {
      const ProgramResult r = ip(step);
      if (r.status != 0) {
        // The first failure ends the setup and becomes the reason for which the test is skipped.
        why_not_ = "ip " + step[0] + " " + step[1] + " failed: " + r.err;
        return;
      }
    }
  }
  ~CutableLink() {
    // Runs as well when the setup stopped early; the results are ignored because a namespace may
    // not exist.
    ip({"netns", "del", board_ns_});
    ip({"netns", "del", caller_ns_});
  }
  CutableLink(const CutableLink&) = delete;
  CutableLink& operator=(const CutableLink&) = delete;

  // Why the namespaces could not be made; empty when they were.
  const std::string& why_not() const { return why_not_; }

  // A TCP socket of one side's namespace.
  int board_socket() const { return socket_in(board_ns_); }
  int caller_socket() const { return socket_in(caller_ns_); }

  // The cable pulled: the pair is gone, and neither side hears of it.
  bool cut() const { return ip({"-n", caller_ns_, "link", "del", caller_dev_}).status == 0; }

 private:
  static ProgramResult ip(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    args.insert(args.begin(), "/usr/bin/env");
    return run_program(args);
  }
  static int socket_in(const std::string& ns) {
    const UniqueFd here(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
    const UniqueFd there(::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
    int fd = -1;
    if (here && there && ::setns(there.get(), CLONE_NEWNET) == 0) {
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      EXPECT_EQ(::setns(here.get(), CLONE_NEWNET), 0);
    }
    return fd;
  }

  std::string board_ns_, caller_ns_, board_dev_, caller_dev_;
  std::string why_not_;
};

// nodehost login on a connection accepted from listener, whose other end
// is the caller's.
std::unique_ptr<TestCaller> serve_connection(int listener, UniqueFd caller_end, const Board& board,
                                             const std::vector<std::string>& args) {
  UniqueFd line(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  if (!line) return nullptr;
  std::vector<std::string> argv = {NODEHOST_BIN, "login", board.sys()};
  argv.insert(argv.end(), args.begin(), args.end());
  return TestCaller::serving(std::move(line), std::move(caller_end), argv, {"REMOTE_ADDR=10.250.0.2"});
}

TEST(DeadLinks, ACallerWhoseLinkIsCutIsLoggedOffWithinTheDeadLinkTimeout) {
  const CutableLink link;
  if (!link.why_not().empty()) GTEST_SKIP() << link.why_not();
  Board board;
  // The board's own floor is 10 s; the session's times give up on a dead
  // link after 2.
  const ScopedEnv times(kSessionTimesVariable, std::string(kQuickSessionTimes) + ",dead_link=2000");
  ASSERT_EQ(Board::nodehost({"user", "add", board.sys(), "--name", "Bob Jones"}).status, 0);
  ASSERT_EQ(
      Board::nodehost({"user", "passwd", board.sys(), "Bob Jones", "--password-stdin"}, std::string(kPassword) + "\n")
          .status,
      0);
  const Script plain = {"", false, false, 0, 0ms, false, false, "", "", false};
  const std::vector<std::string> forced = {"--ansi", "no", "--charset", "cp437"};

  // Bob, on a link that stays, hears of Ann's logoff.
  ScriptedCaller bob(tcp_login(board, forced), plain);
  ASSERT_TRUE(bob.wait_for("Name: "));
  bob.type("Bob Jones\r");
  ASSERT_TRUE(bob.wait_for("Password: "));
  bob.type(std::string(kPassword) + "\r");
  ASSERT_TRUE(bob.wait_for(kMenuPrompt)) << bob.shown();

  const UniqueFd listening(link.board_socket());
  UniqueFd ann_end(link.caller_socket());
  const int listener = listening.get();
  ASSERT_GE(listener, 0);
  ASSERT_TRUE(ann_end);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(2323);
  ASSERT_EQ(::inet_pton(AF_INET, "10.250.0.1", &address.sin_addr), 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::connect(ann_end.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::unique_ptr<TestCaller> ann_line = serve_connection(listener, std::move(ann_end), board, forced);
  ASSERT_TRUE(ann_line);
  ScriptedCaller ann(std::move(ann_line), plain);
  ASSERT_TRUE(ann.wait_for("Name: "));
  ann.type("Ann Smith\r");
  ASSERT_TRUE(ann.wait_for("Password: "));
  ann.type(std::string(kPassword) + "\r");
  ASSERT_TRUE(ann.wait_for(kMenuPrompt)) << ann.shown();
  ASSERT_EQ(board.dir.online_names("bbs/ONLINE.PRO")[1], "Ann Smith");

  ASSERT_TRUE(link.cut());
  const auto cut_at = Clock::now();
  // Far inside the idle logoff (600 s) and the board's dead_link_timeout
  // (90 s); the 2 s and some slack for a loaded machine.
  const auto limit = cut_at + 30s;
  while (board.dir.online_names("bbs/ONLINE.PRO")[1] == "Ann Smith" && Clock::now() < limit) {
    std::this_thread::sleep_for(100ms);
  }
  const auto freed_after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - cut_at);
  EXPECT_EQ(board.dir.online_names("bbs/ONLINE.PRO")[1], "") << "node 2 still held";
  EXPECT_TRUE(bob.wait_for("Ann Smith has logged off node 2")) << bob.shown();
  EXPECT_NE(board.log().find("hang-up on node 2: \"Ann Smith\""), std::string::npos) << board.log();
  std::cout << "node freed " << freed_after.count() << " ms after the link was cut (dead link time 2 s)\n";
  EXPECT_EQ(ann.line().exit_status(), 0);
  bob.type("\r");
  ASSERT_TRUE(bob.wait_for(kMenuPrompt)) << bob.shown();
  bob.type("g");
  EXPECT_TRUE(bob.wait_for("Goodbye.")) << bob.shown();
}

}  // namespace
