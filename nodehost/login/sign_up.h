// A caller making their own account at the Name: prompt: real name, alias
// (optional), location, whether their terminal shows ANSI, and a password
// typed twice, each checked with the
// reason told and another try. The account is open at once, or waits locked
// for the sysop's approval, as nodehost.toml's new_users says.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "nodehost/system/system_config.h"
#include "nodehost/system/user_store.h"

class CallerLine;
class CallerKeys;

// Tries a caller has at each question before the sign-up is given up.
inline constexpr int kSignUpTries = 5;
inline constexpr const char* kUserBaseFullText = "Sorry, the user base is full: no new accounts can be made.";
inline constexpr const char* kSignUpLimitText =
    "Sorry, no more new accounts can be made from here now. Please try again later.";
inline constexpr const char* kSignUpGivenUpText = "Sign-up given up.";
inline constexpr const char* kAnsiQuestion = "Does your terminal show ANSI colour? (Y/n): ";

enum class SignUpEnd {
  Open,      // made, and the caller may go on to the menu
  Waiting,   // made, locked until the sysop approves it; the caller was told
  Refused,   // not made (a limit, a full base, too many wrong answers); the caller was told
  TimedOut,  // the login's time ran out; the caller was told
  HungUp,
};

struct SignUpResult {
  SignUpEnd end = SignUpEnd::Refused;
  std::optional<FoundUser> user;  // with Open
};

// address as caller_address() gives it; deadline: the login's own. The
// system's files that cannot be used are logged; then the caller is refused.
SignUpResult sign_up(CallerLine& line, CallerKeys& keys, const System& system, const std::string& address,
                     std::chrono::steady_clock::time_point deadline);
