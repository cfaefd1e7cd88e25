// The last callers: CALLERS.DAT in the system directory, one record per
// login, oldest first, the newest kept up to the number nodehost.toml's
// last_callers says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "host/file_error.h"
#include "host/host_data.h"

inline constexpr const char* kLastCallersName = "CALLERS.DAT";

// Text fields are NUL-terminated CP437, as in the user record.
struct CallerRecord {
  char name[36];              // 0
  char alias[36];             // 36
  char location[26];          // 72
  std::uint16_t node;         // 98
  std::uint32_t login_time;   // 100, seconds since 1970 UTC
  std::uint8_t reserved[24];  // 104
};
static_assert(offsetof(CallerRecord, alias) == 36);
static_assert(offsetof(CallerRecord, location) == 72);
static_assert(offsetof(CallerRecord, node) == 98);
static_assert(offsetof(CallerRecord, login_time) == 100);
static_assert(sizeof(CallerRecord) == 128);
static_assert(sizeof(CallerRecord::name) == sizeof(UserRecord::name));
static_assert(sizeof(CallerRecord::alias) == sizeof(UserRecord::alias));
static_assert(sizeof(CallerRecord::location) == sizeof(UserRecord::location));

// The record of user's login on node at time.
CallerRecord caller_record(const UserRecord& user, int node, std::time_t time);

// Adds the record, dropping the oldest past keep (nothing at all for a keep
// of 0). False with errno set when the file cannot be used.
bool record_caller(const std::string& system_path, const CallerRecord& record, int keep);

// The records, oldest first, text fields sealed. Throws FileError
// naming the file and the reason when it cannot be read; a missing file
// holds none.
std::vector<CallerRecord> read_callers(const std::string& system_path);
