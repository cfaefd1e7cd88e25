#include "nodehost/system/user_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "common/name_skeleton.h"
#include "common/node_file_access.h"
#include "host/file_error.h"
#include "host/file_io.h"
#include "host/host_data.h"
#include "host/unique_fd.h"
#include "host/user_base.h"

namespace {

[[noreturn]] void io_failure(const std::string& what, const std::string& path) {
  throw FileError(what, path, std::strerror(errno));
}

void check_text(const std::string& value, const char* field, std::size_t max_length) {
  if (value.size() > max_length) {
    throw UserStoreError(std::string(field) + " is " + std::to_string(value.size()) + " characters long; at most " +
                         std::to_string(max_length) + " fit");
  }
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    // Other callers see these texts; a control byte could steer their terminals.
    if (b < 32 || b == 127) throw UserStoreError(std::string(field) + " must not hold control characters");
  }
}

// The user base open for reading and writing, exclusively locked until closed.
class LockedUserBase {
 public:
  explicit LockedUserBase(const std::string& path) : path_(path) {
    fd_.reset(open_node_file(path.c_str(), O_RDWR));
    if (!fd_) {
      if (errno == ENOENT) {
        throw FileError::worded("no user base at " + path + " (make the system with nodehost init)", path,
                                std::strerror(errno));
      }
      io_failure("cannot open", path);
    }
    // An open file description lock: a reader closing its own descriptor of
    // the file in this process (a sweep on the session's other thread) does
    // not drop it. A holder that keeps it past the wait limit is reported.
    const LockResult locked = lock_whole_file(fd_.get(), F_WRLCK, kLockWaitLimitMs, LockOwner::OpenFile);
    if (locked == LockResult::Locked || locked == LockResult::NoLocks) return;
    const int saved = errno;
    fd_.reset();
    if (locked == LockResult::TimedOut) {
      throw FileError::worded(path + " is locked by another process (waited " +
                                  std::to_string(kLockWaitLimitMs / 1000) + " s); nothing was changed, try again",
                              path, "locked by another process");
    }
    errno = saved;
    io_failure("cannot lock", path);
  }
  LockedUserBase(const LockedUserBase&) = delete;
  LockedUserBase& operator=(const LockedUserBase&) = delete;

  std::vector<UserRecord> records() const {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) io_failure("cannot read", path_);
    std::vector<UserRecord> out(static_cast<std::size_t>(st.st_size) / sizeof(UserRecord));
    const std::size_t bytes = out.size() * sizeof(UserRecord);
    if (bytes > 0 && read_at(fd_.get(), out.data(), bytes, 0) != static_cast<ssize_t>(bytes)) {
      io_failure("cannot read", path_);
    }
    for (auto& record : out) seal_text_fields(record);
    return out;
  }

  // The first record of that name and where it is, read a block at a time:
  // a login's update of one record does not copy a base of tens of
  // thousands of records.
  std::optional<FoundUser> find(std::string_view name) const {
    const std::string wanted(name);
    if (wanted.empty()) return std::nullopt;
    constexpr std::size_t kBlock = 256;
    std::vector<UserRecord> block(kBlock);
    for (std::size_t first = 0;; first += kBlock) {
      const off_t at = static_cast<off_t>(first * sizeof(UserRecord));
      const ssize_t n = read_at(fd_.get(), block.data(), kBlock * sizeof(UserRecord), at);
      if (n < 0) io_failure("cannot read", path_);
      const std::size_t whole = static_cast<std::size_t>(n) / sizeof(UserRecord);
      for (std::size_t i = 0; i < whole; ++i) {
        seal_text_fields(block[i]);
        if (user_names_match(block[i].name, wanted.c_str()))
          return FoundUser{static_cast<std::int32_t>(first + i), block[i]};
      }
      if (whole < kBlock) return std::nullopt;  // the end, a torn tail left alone
    }
  }

  // The record at index when it is the named user's.
  std::optional<FoundUser> at(std::int32_t index, std::string_view name) const {
    FoundUser found{index, {}};
    const off_t offset = static_cast<off_t>(index) * static_cast<off_t>(sizeof(UserRecord));
    if (index < 0 || read_at(fd_.get(), &found.record, sizeof found.record, offset) != sizeof found.record) {
      return std::nullopt;
    }
    seal_text_fields(found.record);
    if (name.empty() || !user_names_match(found.record.name, std::string(name).c_str())) return std::nullopt;
    return found;
  }

  void write(std::int32_t index, const UserRecord& record) const {
    const off_t at = static_cast<off_t>(index) * static_cast<off_t>(sizeof record);
    if (::pwrite(fd_.get(), &record, sizeof record, at) != static_cast<ssize_t>(sizeof record)) {
      io_failure("cannot write", path_);
    }
  }

 private:
  std::string path_;
  UniqueFd fd_;  // closing releases the lock
};

}  // namespace

std::string user_base_path(const std::string& system_path) { return system_path + kUserBaseName; }

void check_new_user(const NewUser& user) {
  if (user.name.empty()) throw UserStoreError("the name must not be empty");
  check_text(user.name, "the name", kMaxUserName);
  check_text(user.alias, "the alias", kMaxUserAlias);
  check_text(user.location, "the location", kMaxUserLocation);
  check_text(user.language, "the language", kMaxUserLanguage);
  // The language names a file in the system directory.
  if (user.language.find('/') != std::string::npos || user.language.find("..") != std::string::npos) {
    throw UserStoreError("the language must not hold '/' or '..'");
  }
}

void require_readable_user_base(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return;  // no users yet
    io_failure("cannot read", path);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) io_failure("cannot read", path);
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    io_failure("cannot read", path);
  }
  if (!S_ISREG(st.st_mode)) throw FileError("cannot read", path, "not a plain file");
}

std::vector<UserRecord> read_users(const std::string& path) {
  require_readable_user_base(path);
  UserBase base(path);
  base.refresh();
  // An unreadable base is never reported as an empty one.
  if (!base.problem().empty()) throw FileError("cannot read", path, base.unreadable());
  std::vector<UserRecord> out(static_cast<std::size_t>(base.count()));
  std::size_t whole = 0;
  while (whole < out.size() && base.read(static_cast<std::int32_t>(whole), out[whole])) ++whole;
  out.resize(whole);  // the file cut short while read: what was there
  return out;
}

// Every record's name is compared, however early the name comes, so that
// the time a look-up takes tells nothing of where in the base (or whether)
// a name is: a login must not show which names exist.
std::optional<FoundUser> find_user(const std::string& path, std::string_view name) {
  require_readable_user_base(path);
  const std::string wanted(name);
  const std::string_view wanted_text(wanted.c_str());  // up to a NUL, as a name field ends
  UserBase base(path);
  const std::int32_t first = base.scan_for(wanted_text);
  if (!base.problem().empty()) throw FileError("cannot read", path, base.unreadable());
  FoundUser found{first, {}};
  if (wanted_text.empty()) return std::nullopt;  // what a deleted record holds
  if (first < 0 || !base.read(first, found.record)) return std::nullopt;
  return found;
}

namespace {

// Whether two keys would read as one sender: equal, or one signing a notice
// with the other's whole key before its "(".
bool keys_clash(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  return a == b || signing_part(a) == b || a == signing_part(b);
}

const char* holder_of(const char* field_kind) {
  return field_kind[0] == 'n' ? "another user's name" : "another user's alias";
}

// The old rule alone: another record's name or alias, letter case aside.
std::optional<std::string> held_exactly(const std::vector<UserRecord>& records, const std::string& wanted,
                                        std::int32_t except, const char* kind) {
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (static_cast<std::int32_t>(i) == except || !user_record_in_use(records[i])) continue;
    if (user_names_match(records[i].name, wanted.c_str())) {
      return std::string(kind) == "name" ? "a user named " + std::string(records[i].name) + " is already there"
                                         : "the " + std::string(kind) + " " + wanted + " is another user's name";
    }
    if (records[i].alias[0] != '\0' && user_names_match(records[i].alias, wanted.c_str())) {
      return "the " + std::string(kind) + " " + wanted + " is already in use as an alias";
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> name_in_use(const std::vector<UserRecord>& records, std::string_view text,
                                       std::int32_t except, const char* kind, const NameRules& rules) {
  const std::string wanted(text);
  if (auto held = held_exactly(records, wanted, except, kind)) return held;
  const std::string key = name_skeleton(wanted);
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (static_cast<std::int32_t>(i) == except || !user_record_in_use(records[i])) continue;
    for (const char* field_kind : {"name", "alias"}) {
      const char* field = field_kind[0] == 'n' ? records[i].name : records[i].alias;
      if (keys_clash(key, name_skeleton(field))) {
        return "the " + std::string(kind) + " " + wanted + " looks like " + field + ", " + holder_of(field_kind);
      }
    }
  }
  const bool sysops_own = except >= 0 && static_cast<std::size_t>(except) < records.size() &&
                          user_names_match(records[static_cast<std::size_t>(except)].name, rules.sysop_name);
  if (!rules.sysop_name.empty() && !sysops_own) {
    if (keys_clash(key, name_skeleton(rules.sysop_name))) {
      return "the " + std::string(kind) + " " + wanted + " looks like " + rules.sysop_name + ", the sysop's name";
    }
  }
  if (rules.chosen_by_caller && names_a_notice_place(key)) {
    return "the " + std::string(kind) + " " + wanted + " names a place of a signed notice";
  }
  return std::nullopt;
}

namespace {

// One name or alias as it is to be: the rules for a new one when it is
// given (new), else only another user's very name or alias is refused.
void check_name_field(const std::vector<UserRecord>& records, const std::string& text, std::int32_t except,
                      const char* kind, const NameRules& rules, bool given) {
  if (!given) {
    if (auto taken = held_exactly(records, text, except, kind)) throw UserStoreError(*taken);
    return;
  }
  // A colour code in a name would follow it into every file and line that
  // names the user; an alias is only shown, and the sysop may colour one.
  if ((std::string(kind) == "name" || rules.chosen_by_caller) && holds_pipe_code(text)) {
    throw UserStoreError("the " + std::string(kind) + " must not hold pipe colour codes (| and two digits)");
  }
  if (auto taken = name_in_use(records, text, except, kind, rules)) throw UserStoreError(*taken);
}

// The rules as they apply to user: the sysop's own account, added by the
// sysop (or already the sysop's), may take the sysop's name and an alias
// like it; no other account may be renamed to it.
NameRules rules_for(const std::vector<UserRecord>& records, const NameRules& rules, const NewUser& user,
                    std::int32_t except) {
  NameRules applied = rules;
  const bool sysops_record =
      except < 0 || (static_cast<std::size_t>(except) < records.size() &&
                     user_names_match(records[static_cast<std::size_t>(except)].name, rules.sysop_name));
  if (!rules.chosen_by_caller && sysops_record && user_names_match(user.name, rules.sysop_name)) {
    applied.sysop_name.clear();
  }
  return applied;
}

void check_fields(const std::vector<UserRecord>& records, const NewUser& user, std::int32_t except,
                  const NameRules& rules, bool name_given, bool alias_given) {
  check_new_user(user);
  const NameRules applied = rules_for(records, rules, user, except);
  check_name_field(records, user.name, except, "name", applied, name_given);
  if (!user.alias.empty()) check_name_field(records, user.alias, except, "alias", applied, alias_given);
}

}  // namespace

void check_user_fields(const std::vector<UserRecord>& records, const NewUser& user, std::int32_t except,
                       const NameRules& rules) {
  check_fields(records, user, except, rules, true, true);
}

namespace {

void put_fields(UserRecord& record, const NewUser& user) {
  set_text_field(record.name, user.name);
  set_text_field(record.alias, user.alias);
  set_text_field(record.location, user.location);
  set_text_field(record.language, user.language);
  record.flags = user.ansi ? (record.flags | kUserFlagAnsi) : (record.flags & ~kUserFlagAnsi);
}

// The index of the first record with that name, -1 when none.
std::int32_t index_of(const std::vector<UserRecord>& records, std::string_view name) {
  const std::string wanted(name);
  if (wanted.empty()) return -1;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (user_names_match(records[i].name, wanted.c_str())) return static_cast<std::int32_t>(i);
  }
  return -1;
}

}  // namespace

std::int32_t add_user(const std::string& path, const NewUser& user, std::uint32_t host_flags, const NameRules& rules) {
  check_new_user(user);
  LockedUserBase base(path);
  const std::vector<UserRecord> existing = base.records();
  check_user_fields(existing, user, -1, rules);
  if (existing.size() >= static_cast<std::size_t>(kMaxUserRecords)) throw UserStoreError("the user base is full");
  UserRecord record{};
  put_fields(record, user);
  record.host_flags = host_flags;
  // After the last whole record: a torn tail left by a crash is overwritten.
  const auto index = static_cast<std::int32_t>(existing.size());
  base.write(index, record);
  return index;
}

FoundUser change_user(const std::string& path, std::string_view name, const UserChange& change,
                      const NameRules& rules) {
  LockedUserBase base(path);
  const std::vector<UserRecord> records = base.records();
  const std::int32_t index = index_of(records, name);
  if (index < 0) throw UserStoreError("no user named " + std::string(name) + " in " + path);
  FoundUser found{index, records[static_cast<std::size_t>(index)]};
  NewUser user{found.record.name, found.record.alias, found.record.location, found.record.language,
               (found.record.flags & kUserFlagAnsi) != 0};
  if (change.name) user.name = *change.name;
  if (change.alias) user.alias = *change.alias;
  if (change.location) user.location = *change.location;
  if (change.language) user.language = *change.language;
  if (change.ansi) user.ansi = *change.ansi;
  check_fields(records, user, index, rules, change.name.has_value(), change.alias.has_value());
  put_fields(found.record, user);
  base.write(index, found.record);
  return found;
}

bool delete_user(const std::string& path, std::string_view name) {
  LockedUserBase base(path);
  const std::optional<FoundUser> found = base.find(name);
  if (!found) return false;
  base.write(found->index, UserRecord{});
  return true;
}

bool update_user(const std::string& path, std::string_view name, const std::function<void(UserRecord&)>& change) {
  return update_user_at(path, -1, name, change);
}

bool update_user_at(const std::string& path, std::int32_t index, std::string_view name,
                    const std::function<void(UserRecord&)>& change) {
  LockedUserBase base(path);
  std::optional<FoundUser> found = base.at(index, name);
  if (!found) found = base.find(name);
  if (!found) return false;
  change(found->record);
  seal_text_fields(found->record);
  base.write(found->index, found->record);
  return true;
}
