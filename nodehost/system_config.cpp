/*
 * Turns a directory name into a System whose settings have been checked. open_system resolves the
 * path, looks at the directory's permissions, reads the configuration file and passes its text to
 * parse_system_settings. Parsing works through a Checker that throws ConfigError at the first
 * problem, so a caller gets complete settings or none. The system path must be resolved and end in
 * a slash before parsing, because relative text and log paths are appended to it directly.
 * make_system_config later copies some of the settings into a fixed-size record.
 */
#include "nodehost/system_config.h"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <toml++/toml.h>

#include "common/node_file_access.h"
#include "nodehost/line/charset.h"

namespace {

// Reads values out of the parsed tree and reports what is wrong with them by file and line. It
// keeps just the source name; nodes and tables stay owned by the tree, which must outlive the
// references handed out.
class Checker {
 public:
  explicit Checker(std::string source) : source_(std::move(source)) {}

  // Line numbers count from 1, so 0 means the node has no known position and the message names the
  // file alone, as it does for a null node. Since this does not return, callers may use a value
  // right after the check that would have failed.
  [[noreturn]] void fail(const toml::node* at, const std::string& what) const {
    std::string where = source_;
    if (at != nullptr && at->source().begin.line > 0) where += ":" + std::to_string(at->source().begin.line);
    throw ConfigError(where + ": " + what);
  }

  // An unknown key is an error, so a misspelt setting is reported and does not quietly leave the
  // default in force. A new setting must be added to the list its table passes here.
  void only_keys(const toml::table& table, std::initializer_list<std::string_view> known,
                 const std::string& table_name) const {
    for (const auto& [key, node] : table) {
      if (std::find(known.begin(), known.end(), key.str()) == known.end()) {
        fail(&node, "unknown key '" + std::string(key.str()) + "' in " + table_name);
      }
    }
  }

  // A missing table is reported at its parent, the nearest thing with a position; one of the wrong
  // type is reported at itself. The result refers into the parent.
  const toml::table& table(const toml::table& parent, std::string_view key, const std::string& name) const {
    const toml::node* node = parent.get(key);
    if (node == nullptr) fail(&parent, "missing table " + name);
    if (!node->is_table()) fail(node, name + " must be a table");
    return *node->as_table();
  }

  // A text callers see: valid UTF-8 in CP437's repertoire, no control characters.
  std::string text(const toml::node* node, const std::string& name, std::size_t max_length) const {
    if (!node->is_string()) fail(node, name + " must be a string");
    std::string cp437;
    // Conversion comes before the length check, so the limit counts CP437 bytes, one for each
    // character. An e with an acute accent is two bytes in UTF-8 but counts as one here.
    if (!utf8_to_cp437_exact(node->as_string()->get(), cp437)) {
      fail(node, name + " holds a character the system's character set (CP437) cannot show");
    }
    for (char c : cp437) {
      // Where char is signed, CP437 bytes from 128 up are negative and would be taken for control
      // characters without the cast.
      const auto b = static_cast<unsigned char>(c);
      if (b < 32 || b == 127) fail(node, name + " must not hold control characters");
    }
    if (cp437.size() > max_length) fail(node, name + " must be at most " + std::to_string(max_length) + " characters");
    return cp437;
  }

  // For keys that have no default: an absent key is reported at the table, an empty string at the
  // key itself.
  std::string required_text(const toml::table& table, std::string_view key, const std::string& name,
                            std::size_t max_length) const {
    const toml::node* node = table.get(key);
    if (node == nullptr) fail(&table, "missing " + name);
    std::string value = text(node, name, max_length);
    if (value.empty()) fail(node, name + " must not be empty");
    return value;
  }

  // Seconds, whole or with a fraction, from 0 to max_seconds.
  std::chrono::milliseconds seconds(const toml::node* node, const std::string& name, double max_seconds) const {
    // value_exact does not convert between types, so 5 is found by the first try and 2.5 by the
    // second. A string or boolean matches neither and leaves value empty.
    std::optional<double> value;
    if (const auto whole = node->value_exact<std::int64_t>()) value = static_cast<double>(*whole);
    if (const auto fraction = node->value_exact<double>()) value = *fraction;
    // The range is tested as "not inside" because TOML allows nan, for which each comparison is
    // false; testing for "outside" would let it through.
    if (!value || !(*value >= 0 && *value <= max_seconds)) {
      fail(node, name + " must be a number of seconds from 0 to " + std::to_string(static_cast<long>(max_seconds)));
    }
    // Adding 0.5 before the cast rounds to the nearest millisecond: 2.5 gives 2500, 0.0006 gives
    // 0.6 + 0.5 = 1.1 and so 1, and 0.0004 gives 0.
    return std::chrono::milliseconds(static_cast<long long>(*value * 1000 + 0.5));
  }

  // Shared by [[logon]] and [[menu.entry]]; name tells the reader of an error which one is meant.
  // Only the form of the module's name is checked, not whether such a module exists.
  ModuleCall module_call(const toml::table& table, const std::string& name) const {
    ModuleCall call;
    const toml::node* module = table.get("module");
    if (module == nullptr) fail(&table, name + " needs a module");
    if (!module->is_string() || !is_module_name(module->as_string()->get())) {
      fail(module, name + ": module must be a module's name, e.g. who_online");
    }
    call.module = module->as_string()->get();
    if (const toml::node* params = table.get("params")) {
      if (!params->is_array()) fail(params, name + ": params must be a list of strings");
      // Parameters keep their order, may be empty strings, and are stored in CP437 like the other
      // texts.
      for (const toml::node& param : *params->as_array()) call.params.push_back(text(&param, name + " parameter", 200));
    }
    return call;
  }

 private:
  std::string source_;
};

std::string read_whole_file(const std::string& path) {
  // Makes the exception without throwing it. The error number is passed in by value, so a caller
  // can save errno, close the file and throw afterwards.
  const auto failed = [&](int error) { return ConfigError("cannot read " + path + ": " + std::strerror(error)); };
  // Not blocking: a FIFO in its place must not hold every login and tool.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw failed(errno);
  struct stat st {};
  // st starts zeroed, so a mode of 0 below means fstat itself failed and the saved errno is the
  // reason. With any other mode errno says nothing useful, and the message is chosen by file type.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // Saved before close, which may set errno itself.
    const int error = errno;
    const bool directory = S_ISDIR(st.st_mode);
    ::close(fd);
    if (directory) throw failed(EISDIR);
    if (st.st_mode != 0) throw ConfigError("cannot read " + path + ": not a plain file");
    throw failed(error);
  }
  std::string text;
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A signal arriving before any byte was read is no failure; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;  // EISDIR for a directory in its place
      ::close(fd);
      throw failed(error);
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

// The names accepted for action in a menu entry, compared with letter case. The error for an
// unknown action lists this table, so an entry added here shows up there too.
const std::vector<MenuActionName> menu_action_names = {
    {"goodbye", MenuAction::Goodbye},
    {"callers", MenuAction::Callers},
};

// The name must stay a single visible path component: a leading dot would allow "..", a slash
// another directory, and a zero byte would end the name early in a C call. "who_online" passes,
// "../x" does not.
bool is_module_name(std::string_view name) {
  return !name.empty() && name.front() != '.' && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// With base "/srv/node/", "TEXT" becomes "/srv/node/TEXT/", while "/data/text" ignores the base
// and becomes "/data/text/". The base must already end in a slash, as nothing is put between the
// two.
std::string directory_path(const std::string& path, const std::string& base) {
  std::string out = (!path.empty() && path.front() == '/') ? path : base + path;
  if (out.empty() || out.back() != '/') out += '/';
  return out;
}

std::string system_path_of(const std::string& dir) {
  char resolved[PATH_MAX];
  struct stat st {};
  // The order matters: resolved is filled in only when realpath succeeds, and the || keeps stat
  // from reading it otherwise. Resolving also makes the path independent of the current directory
  // and of links.
  if (::realpath(dir.c_str(), resolved) == nullptr || ::stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw ConfigError(dir + " is not a directory");
  }
  // realpath gives an absolute path, so the base goes unused and the call just adds the closing
  // slash, which the length check below then counts. The root directory stays "/".
  std::string path = directory_path(resolved, "/");
  if (path.size() > kMaxSystemPath) {
    throw ConfigError("the system directory's path " + path + " is " + std::to_string(path.size()) +
                      " characters long; at most " + std::to_string(kMaxSystemPath) + " fit the node file names");
  }
  return path;
}

// Throws unless the directory's write permissions are acceptable: write access for everyone is
// refused outright, write access for the group is accepted only in a directory set up for sharing.
// The messages carry the command that puts it right.
void check_system_directory(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw ConfigError("cannot look at " + path + ": " + std::strerror(errno));
  // Masked with 07777 the mode has at most four octal digits, so with the terminator it takes 5 of
  // the 8 bytes, for example "0750".
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  if ((st.st_mode & S_IWOTH) != 0) {
    throw ConfigError(path + " is writable by every user (mode " + mode +
                      "): anyone could plant or replace the files callers' data is kept in; make it 0750 or 0700 "
                      "(chmod 750 " + path + ")");
  }
  if ((st.st_mode & S_IWGRP) != 0 && !directory_shared_by_group(st.st_mode)) {
    // A group id without an entry in the group database gives a null pointer; the number is shown
    // then.
    const group* owner = ::getgrgid(st.st_gid);
    const std::string name = owner != nullptr ? owner->gr_name : std::to_string(st.st_gid);
    throw ConfigError(path + " is writable by group " + name + " (mode " + mode +
                      ") but not set up for sharing; to share the system with that group make it set-group-ID "
                      "(chmod 2770 " + path + "), else take the group's write permission away (chmod 750 " + path +
                      ")");
  }
}

// The directory is checked before the configuration in it is read, so a problem with its
// permissions is reported ahead of any mistake in the file.
System open_system(const std::string& dir) {
  System system;
  system.path = system_path_of(dir);
  check_system_directory(system.path);
  const std::string file = system.path + kSystemConfigName;
  struct stat st {};
  // Looked at separately so that a missing file gets the hint about nodehost init, while other
  // failures, such as a denied search, keep the system's own reason. The hint names the directory
  // as the user gave it.
  if (::stat(file.c_str(), &st) != 0) {
    if (errno != ENOENT) throw ConfigError("cannot read " + file + ": " + std::strerror(errno));
    throw ConfigError(dir + " holds no system (" + kSystemConfigName + " is missing; make one with nodehost init)");
  }
  system.settings = parse_system_settings(read_whole_file(file), system.path, file);
  return system;
}

namespace {

// [system] ansi and [network]: what callers' terminals get, and how their
// links are watched.
void parse_terminal_settings(const Checker& check, const toml::table& root, const toml::table& system_table,
                             SystemSettings& settings) {
  if (const toml::node* ansi = system_table.get("ansi")) {
    // Empty when the value is not a string. An empty optional equals none of the names, so ansi =
    // true ends in the same error as an unknown word.
    const auto name = ansi->value_exact<std::string>();
    if (name == "auto") {
      settings.ansi = AnsiChoice::Auto;
    } else if (name == "yes") {
      settings.ansi = AnsiChoice::Ansi;
    } else if (name == "no") {
      settings.ansi = AnsiChoice::Plain;
    } else {
      check.fail(ansi, "ansi must be \"auto\", \"yes\" or \"no\"");
    }
  }
  const toml::node* network = root.get("network");
  // Without [network] the default time-out stays. Anything that does not depend on that table has
  // to be handled above this return.
  if (network == nullptr) return;
  if (!network->is_table()) check.fail(network, "[network] must be a table");
  const toml::table& table = *network->as_table();
  check.only_keys(table, {"dead_link_timeout"}, "[network]");
  if (const toml::node* timeout = table.get("dead_link_timeout")) {
    // Whole numbers only: 60.0 is a floating-point value in TOML and is refused, unlike the
    // settings read through Checker::seconds.
    const auto seconds = timeout->value_exact<std::int64_t>();
    if (!seconds || *seconds < kMinDeadLinkSeconds || *seconds > kMaxDeadLinkSeconds) {
      check.fail(timeout, "dead_link_timeout must be a whole number of seconds from " +
                              std::to_string(kMinDeadLinkSeconds) + " to " + std::to_string(kMaxDeadLinkSeconds));
    }
    settings.line.dead_link_timeout = std::chrono::seconds(*seconds);
  }
}

}  // namespace

// Works on text alone and opens no file; source serves only for error messages. Optional keys
// overwrite defaults that SystemSettings already holds, so an absent key needs no code.
// system_path must end in a slash.
SystemSettings parse_system_settings(std::string_view toml_text, const std::string& system_path,
                                     const std::string& source) {
  toml::table root;
  try {
    root = toml::parse(toml_text, source);
  } catch (const toml::parse_error& error) {
    // Syntax errors get the same "file:line: reason" form and the same type as the checks below,
    // so callers handle one exception.
    throw ConfigError(source + ":" + std::to_string(error.source().begin.line) + ": " +
                      std::string(error.description()));
  }
  const Checker check(source);
  check.only_keys(root, {"system", "log", "login", "logon", "menu", "network"}, "the file");
  SystemSettings settings;

  const toml::table& system_table = check.table(root, "system", "[system]");
  check.only_keys(system_table, {"name", "sysop_name", "node_count", "hide_sysop", "text_path", "charset", "ansi"},
                  "[system]");
  settings.sysop_name = check.required_text(system_table, "sysop_name", "sysop_name", kMaxNameLength);
  if (const toml::node* name = system_table.get("name")) settings.name = check.text(name, "name", 70);

  const toml::node* nodes = system_table.get("node_count");
  if (nodes == nullptr) check.fail(&system_table, "missing node_count");
  const auto count = nodes->value_exact<std::int64_t>();
  if (!count || *count < 1 || *count > kMaxNodes) {
    check.fail(nodes, "node_count must be a whole number from 1 to " + std::to_string(kMaxNodes));
  }
  // Narrowed only after the range check, so no large 64-bit number can wrap into an acceptable
  // count.
  settings.node_count = static_cast<int>(*count);

  if (const toml::node* hide = system_table.get("hide_sysop")) {
    if (!hide->is_boolean()) check.fail(hide, "hide_sysop must be true or false");
    settings.hide_sysop = hide->as_boolean()->get();
  }

  std::string text_path = "TEXT/";
  if (const toml::node* path = system_table.get("text_path")) {
    if (!path->is_string() || path->as_string()->get().empty()) check.fail(path, "text_path must be a directory name");
    text_path = path->as_string()->get();
  }
  settings.text_path = directory_path(text_path, system_path);
  // Measured after the system path was put in front, so a long system directory can push even the
  // default "TEXT/" over the limit. In that case there is no text_path node, and the error names
  // the file without a line.
  if (settings.text_path.size() > kMaxTextPath) {
    check.fail(system_table.get("text_path"), "the text directory " + settings.text_path + " is longer than " +
                                            std::to_string(kMaxTextPath) + " characters");
  }

  if (const toml::node* charset = system_table.get("charset")) {
    const auto name = charset->value_exact<std::string>();
    if (name == "auto") {
      settings.charset = CharsetChoice::Auto;
    } else if (name == "utf8") {
      settings.charset = CharsetChoice::Utf8;
    } else if (name == "cp437") {
      settings.charset = CharsetChoice::Cp437;
    } else {
      check.fail(charset, "charset must be \"auto\", \"utf8\" or \"cp437\"");
    }
  }

  parse_terminal_settings(check, root, system_table, settings);

  if (const toml::node* logon = root.get("logon")) {
    // Once this holds, each entry is a table and as_table below cannot be null. The calls are
    // stored in the order of the file.
    if (!logon->is_array_of_tables()) check.fail(logon, "logon must be a list of [[logon]] tables");
    for (const toml::node& entry : *logon->as_array()) {
      check.only_keys(*entry.as_table(), {"module", "params"}, "[[logon]]");
      settings.logon.push_back(check.module_call(*entry.as_table(), "[[logon]]"));
    }
  }

  const toml::table& menu = check.table(root, "menu", "[menu]");
  check.only_keys(menu, {"activity", "entry"}, "[menu]");
  if (const toml::node* activity = menu.get("activity")) settings.menu.activity = check.text(activity, "activity", 200);
  const toml::node* entries = menu.get("entry");
  // The tests run left to right, so an absent entry list is not dereferenced. The error then
  // points at [menu] in place of the missing node.
  if (entries == nullptr || !entries->is_array_of_tables() || entries->as_array()->empty()) {
    check.fail(entries != nullptr ? entries : &menu, "the menu needs [[menu.entry]] tables");
  }
  // Holds the upper-case form of the keys seen so far: "g" and "G" both become 71, so the second
  // one is refused.
  std::set<int> keys;
  bool has_goodbye = false;
  for (const toml::node& node : *entries->as_array()) {
    const toml::table& table = *node.as_table();
    check.only_keys(table, {"key", "text", "module", "params", "action"}, "[[menu.entry]]");
    MenuEntry entry;
    const toml::node* key = table.get("key");
    const auto key_text = key != nullptr ? key->value_exact<std::string>() : std::nullopt;
    // One byte exactly, so an accented letter, two bytes in UTF-8, is refused, and isgraph rules
    // out the space and control characters. The cast is needed because isgraph is undefined for
    // negative values other than EOF.
    if (!key_text || key_text->size() != 1 || std::isgraph(static_cast<unsigned char>(key_text->front())) == 0) {
      check.fail(key != nullptr ? key : &table, "a menu entry's key must be one letter, digit or sign");
    }
    // Stored as written; upper case is used only to find duplicates.
    entry.key = key_text->front();
    if (!keys.insert(std::toupper(static_cast<unsigned char>(entry.key))).second) {
      check.fail(key, "the menu key " + *key_text + " is used twice (letter case is ignored)");
    }
    entry.text = check.required_text(table, "text", "a menu entry's text", 70);
    if (const toml::node* action = table.get("action")) {
      const auto name = action->value_exact<std::string>();
      const auto known = std::find_if(menu_action_names.begin(), menu_action_names.end(),
                                      [&](const MenuActionName& named) { return name == named.name; });
      // A value that is not a string matches no name either; it has no text to quote, so the
      // message says "that".
      if (known == menu_action_names.end()) {
        std::string names;
        for (const MenuActionName& named : menu_action_names) {
          names += std::string(names.empty() ? "" : ", ") + "\"" + named.name + "\"";
        }
        check.fail(action, "the only menu actions are " + names + ", not " + (name ? "\"" + *name + "\"" : "that"));
      }
      // Refused here because the module would otherwise be ignored without a word: module_call
      // runs only for entries that have no action.
      if (table.get("module") != nullptr) check.fail(action, "a menu entry has either a module or an action");
      entry.action = known->action;
      if (entry.action == MenuAction::Goodbye) has_goodbye = true;
    } else {
      entry.run = check.module_call(table, "[[menu.entry]]");
    }
    settings.menu.entries.push_back(std::move(entry));
  }
  // Tested after the loop, as the goodbye entry may stand anywhere in the menu and one is enough.
  if (!has_goodbye) check.fail(entries, "the menu needs an entry with action = \"goodbye\"");

  // Set before [log] is looked at, so a path is there when the table or its file key is absent,
  // whatever "to" says.
  settings.log.file = system_path + kDefaultLogName;
  if (const toml::node* log = root.get("log")) {
    if (!log->is_table()) check.fail(log, "[log] must be a table");
    const toml::table& table = *log->as_table();
    check.only_keys(table, {"to", "file"}, "[log]");
    if (const toml::node* to = table.get("to")) {
      const auto name = to->value_exact<std::string>();
      if (name == "file") {
        settings.log.to = LogTo::File;
      } else if (name == "syslog") {
        settings.log.to = LogTo::Syslog;
      } else if (name == "off") {
        settings.log.to = LogTo::Off;
      } else {
        check.fail(to, "[log] to must be \"file\", \"syslog\" or \"off\"");
      }
    }
    if (const toml::node* file = table.get("file")) {
      const auto name = file->value_exact<std::string>();
      // The test for empty comes before back(), which needs at least one character. A closing
      // slash would name a directory, and a zero byte would cut the name short when the file is
      // opened.
      if (!name || name->empty() || name->back() == '/' || name->find('\0') != std::string::npos) {
        check.fail(file, "[log] file must be a file name");
      }
      settings.log.file = (name->front() == '/') ? *name : system_path + *name;
    }
  }

  // Without a [login] table the defaults stay as they are, and the check of the idle times at the
  // end of this block is not made.
  if (const toml::node* login = root.get("login")) {
    if (!login->is_table()) check.fail(login, "[login] must be a table");
    const toml::table& table = *login->as_table();
    check.only_keys(table,
                    {"failure_delay", "nodes_per_user", "idle_logoff", "idle_warning", "new_users", "new_user_word",
                     "sign_ups_per_address", "sign_ups_per_hour", "last_callers", "connections_per_address"},
                    "[login]");
    if (const toml::node* mode = table.get("new_users")) {
      const auto name = mode->value_exact<std::string>();
      if (name == "off") {
        settings.login.new_users = NewUsers::Off;
      } else if (name == "open") {
        settings.login.new_users = NewUsers::Open;
      } else if (name == "approval") {
        settings.login.new_users = NewUsers::Approval;
      } else {
        check.fail(mode, "new_users must be \"off\", \"open\" or \"approval\"");
      }
    }
    if (const toml::node* word = table.get("new_user_word")) {
      settings.login.new_user_word = check.text(word, "new_user_word", kMaxNameLength);
      // Looking for a space is enough to keep it to one word, since text() has already refused
      // tabs and other control characters.
      if (settings.login.new_user_word.empty() || settings.login.new_user_word.find(' ') != std::string::npos) {
        check.fail(word, "new_user_word must be one word");
      }
    }
    // Reads an optional whole number; both bounds are allowed values. An absent key returns early
    // and leaves out with its default.
    const auto count_of = [&](const char* key, int low, int high, int& out) {
      const toml::node* node = table.get(key);
      if (node == nullptr) return;
      const auto value = node->value_exact<std::int64_t>();
      if (!value || *value < low || *value > high) {
        check.fail(node, std::string(key) + " must be a whole number from " + std::to_string(low) + " to " +
                             std::to_string(high));
      }
      out = static_cast<int>(*value);
    };
    count_of("sign_ups_per_address", 1, 1000, settings.login.sign_ups_per_address);
    count_of("sign_ups_per_hour", 1, 10000, settings.login.sign_ups_per_hour);
    count_of("last_callers", 0, 1000, settings.login.last_callers);
    if (const toml::node* delay = table.get("failure_delay")) {
      settings.login.failure_delay = check.seconds(delay, "failure_delay", 60);
    }
    if (const toml::node* per_user = table.get("nodes_per_user")) {
      const auto per_user_count = per_user->value_exact<std::int64_t>();
      if (!per_user_count || *per_user_count < 1 || *per_user_count > kMaxNodes) {
        check.fail(per_user, "nodes_per_user must be a whole number from 1 to " + std::to_string(kMaxNodes));
      }
      settings.login.nodes_per_user = static_cast<int>(*per_user_count);
    }
    if (const toml::node* per_address = table.get("connections_per_address")) {
      const auto per_address_count = per_address->value_exact<std::int64_t>();
      if (!per_address_count || *per_address_count < 0 || *per_address_count > kMaxConnectionsPerAddress) {
        check.fail(per_address, "connections_per_address must be a whole number from 0 (no limit) to " +
                                    std::to_string(kMaxConnectionsPerAddress));
      }
      settings.login.connections_per_address = static_cast<int>(*per_address_count);
    }
    // Seconds in a day, 86400, the most either idle time may be.
    constexpr double kDay = 24 * 60 * 60;
    if (const toml::node* idle = table.get("idle_logoff")) settings.login.idle_logoff = check.seconds(idle, "idle_logoff", kDay);
    if (const toml::node* warning = table.get("idle_warning")) {
      settings.login.idle_warning = check.seconds(warning, "idle_warning", kDay);
    }
    // An idle_logoff of 0 skips this check. Otherwise the warning must come strictly earlier:
    // equal times are an error if the file sets idle_warning. If it does not, the default is
    // shortened, so a log-off after 60 seconds with a default warning of 60 or more warns after
    // 30.
    if (settings.login.idle_logoff.count() > 0 && settings.login.idle_warning >= settings.login.idle_logoff) {
      if (table.get("idle_warning") != nullptr) {
        check.fail(table.get("idle_warning"), "idle_warning must be shorter than idle_logoff");
      }
      settings.login.idle_warning = settings.login.idle_logoff / 2;  // a short time-out still warns
    }
  }
  return settings;
}

// The record starts as all zeros and each copy stops one byte short of its field, so both texts
// end in a zero byte even when cut to fit.
SystemConfig make_system_config(const SystemSettings& settings) {
  SystemConfig config{};
  std::memcpy(config.sysop_name, settings.sysop_name.data(),
              std::min(settings.sysop_name.size(), sizeof config.sysop_name - 1));
  std::memcpy(config.text_path, settings.text_path.data(), std::min(settings.text_path.size(), sizeof config.text_path - 1));
  config.node_count = static_cast<std::int16_t>(settings.node_count);
  config.hide_sysop = settings.hide_sysop ? 1 : 0;
  return config;
}
