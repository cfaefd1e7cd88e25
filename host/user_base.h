// The user base: SYSTEM/USERS.DAT, an array of UserRecord with no header.
#pragma once

#include <cstdint>

#include "host/host_data.h"

inline constexpr const char* kUserBaseName = "USERS.DAT";

// Reads record index (from 0) of the user base at path into out, with its
// text fields sealed. False for a missing file, a negative index or a record
// past the end (a record cut short by the end of the file included).
bool read_user_record_at(const char* path, std::int32_t index, UserRecord& out);

// Number of whole records in the user base, saturated at 32767 as the host's
// 16-bit user count requires; 0 when the file is missing.
std::int16_t count_user_records(const char* path);

// Letter case ignored, as the host compares user names.
bool user_names_match(const char* a, const char* b);
