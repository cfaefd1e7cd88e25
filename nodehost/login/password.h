// Caller passwords, kept only as Argon2id hash strings in the user record.
// Nothing here logs, prints or keeps a password; the caller owns its buffer
// and wipes it with wipe_secret once done.
#pragma once

#include <string>
#include <string_view>

#include "host/host_data.h"

// Hashes password into user.password_hash. False (and the field untouched)
// for an empty password, which would be one anybody can type, or when the
// hash cannot be made.
bool set_password(UserRecord& user, std::string_view password);

// True only when user has an Argon2id hash and password matches it. An
// unknown user (null) or one without a password costs one verification
// against a fixed hash all the same, so that neither the answer nor the time
// it takes tells a wrong name from a wrong password.
bool check_password(const UserRecord* user, std::string_view password);

// True when the user has a password this module can check.
bool has_password(const UserRecord& user);

// Overwrites every byte the string holds, spare capacity included, then
// empties it.
void wipe_secret(std::string& secret);
