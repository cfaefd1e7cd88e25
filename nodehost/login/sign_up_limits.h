// How many accounts callers may make: so many an hour from one address,
// so many an hour from all together, so that a script cannot fill the user
// base. The sign-ups of the last hour are kept in SIGNUPS.DAT in the system
// directory, a line "SECONDS ADDRESS" each.
#pragma once

#include <ctime>
#include <optional>
#include <string>

#include "host/file_error.h"

inline constexpr const char* kSignUpsName = "SIGNUPS.DAT";
inline constexpr std::time_t kSignUpWindow = std::time_t{60} * 60;

struct SignUpLimits {
  int per_address = 3;
  int per_hour = 20;
};

// Why a sign-up from address (empty: the console) would be refused at
// now; nothing when it would not. Throws FileError when SIGNUPS.DAT cannot
// be used: no sign-up is let through then.
std::optional<std::string> sign_up_refusal(const std::string& system_path, const std::string& address,
                                           const SignUpLimits& limits, std::time_t now);

// The same look, and the sign-up counted when it is let through, under one
// lock, so that callers signing up at once cannot pass the limit together.
std::optional<std::string> take_sign_up(const std::string& system_path, const std::string& address,
                                        const SignUpLimits& limits, std::time_t now);
