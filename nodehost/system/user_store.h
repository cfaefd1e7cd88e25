// The user base, USERS.DAT in the system directory: UserRecord after
// UserRecord. Additions and changes hold an exclusive lock on the file,
// so two sysops (or a sysop and a caller changing a password) cannot add the
// same name twice or lose each other's records.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "host/file_error.h"
#include "host/host_data.h"

inline constexpr std::size_t kMaxUserName = sizeof(UserRecord::name) - 1;          // 35
inline constexpr std::size_t kMaxUserAlias = sizeof(UserRecord::alias) - 1;        // 35
inline constexpr std::size_t kMaxUserLocation = sizeof(UserRecord::location) - 1;  // 25
inline constexpr std::size_t kMaxUserLanguage = sizeof(UserRecord::language) - 1;  // 15

// Texts in CP437.
struct NewUser {
  std::string name;
  std::string alias;
  std::string location;
  std::string language;
  bool ansi = true;
};

// What `user set` changes; what is not given stays as it is. An empty alias
// takes the alias away.
struct UserChange {
  std::optional<std::string> name;
  std::optional<std::string> alias;
  std::optional<std::string> location;
  std::optional<std::string> language;
  std::optional<bool> ansi;
};

struct FoundUser {
  std::int32_t index = 0;
  UserRecord record{};
};

// A record refused for what it holds (a field that does not fit, a name
// taken, a full base, no such user): the caller's or sysop's to hear and put
// right, where a file that fails (FileError) is the system's.
struct UserStoreError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string user_base_path(const std::string& system_path);

// Throws UserStoreError naming the first field that does not fit or is unsafe.
void check_new_user(const NewUser& user);

// Throws FileError naming the file and the reason when the user base
// is there but cannot be read: an unreadable base is no empty one, and no
// name in it is simply unknown. A missing one holds no users.
void require_readable_user_base(const std::string& path);

// The whole records, text fields sealed; empty when the file is missing.
// Both read the base through one shared mapping (UserBase), and throw as
// require_readable_user_base does.
std::vector<UserRecord> read_users(const std::string& path);

// The first record with that name, letter case ignored. The whole base is
// read however early the name comes, so the time taken does not tell.
std::optional<FoundUser> find_user(const std::string& path, std::string_view name);

// What a new name or alias must keep clear of beyond the other users'.
struct NameRules {
  // nodehost.toml's sysop_name: only the sysop's own record may hold it, or
  // what looks like it, as name or alias. Empty: nothing reserved.
  std::string sysop_name;
  // The texts are a caller's own choice (a sign-up): the alias may hold no
  // pipe codes either, neither text may name a signed notice's place
  // ("(sysop)", "(node"), and the sysop's name is not theirs even exactly.
  bool chosen_by_caller = false;
};

// Why text cannot be a new name or alias; nothing when free. It may not
// look like (name_skeleton) a name or an alias of a record other than
// except, nor sign a notice as one (signing_part), nor look like the
// reserved sysop's name unless except is the sysop's record. kind is "name"
// or "alias", for the message.
std::optional<std::string> name_in_use(const std::vector<UserRecord>& records, std::string_view text,
                                       std::int32_t except, const char* kind, const NameRules& rules = {});

// Whether a record holds a user (a deleted one is all zero bytes).
inline bool user_record_in_use(const UserRecord& record) { return record.name[0] != '\0'; }

// Appends the user under the lock and returns its index. Refuses a name or
// alias that looks like one already there (name_in_use), a name with pipe
// codes, and a missing user base. host_flags are the new record's
// (kHostFlagLocked for one that waits).
std::int32_t add_user(const std::string& path, const NewUser& user, std::uint32_t host_flags = 0,
                      const NameRules& rules = {});

// The record as the user is to have it, or the first reason it cannot be:
// fields that do not fit, a name with pipe codes, a name or alias that
// name_in_use refuses. The sysop's own account (user.name is exactly
// rules.sysop_name) may take the sysop's name unless a caller chose it.
void check_user_fields(const std::vector<UserRecord>& records, const NewUser& user, std::int32_t except,
                       const NameRules& rules = {});

// Applies change to the named user under the lock; the record as it is now.
// A name or alias given is checked as add_user checks one; what is not
// given stays as it is, pipe codes or a look-alike held already included
// (only another user's very name or alias is refused). Throws
// UserStoreError, also for no such user, and FileError when the base cannot
// be used.
FoundUser change_user(const std::string& path, std::string_view name, const UserChange& change,
                      const NameRules& rules = {});

// Empties the named user's record (all zero bytes) under the lock, so that
// the record numbers of the others stay; false when there is no such user.
bool delete_user(const std::string& path, std::string_view name);

// Changes the named user's record in place under the lock; false when there
// is no such user.
bool update_user(const std::string& path, std::string_view name, const std::function<void(UserRecord&)>& change);
// The same, looking first at the record where the user was found a moment
// ago (a login's), and through the base only when it holds someone else now.
bool update_user_at(const std::string& path, std::int32_t index, std::string_view name,
                    const std::function<void(UserRecord&)>& change);
