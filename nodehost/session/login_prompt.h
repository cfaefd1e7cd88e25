// The login dialogue for callers who arrive over the network: name and
// password, a few tries, a time limit. An unknown name and a wrong password
// get the same answer after the same work, and a user without a password
// cannot log in this way at all. The password is never echoed.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "nodehost/user_store.h"

class CallerLine;
class CallerKeys;

inline constexpr const char* kLoginIncorrect = "Login incorrect.";
inline constexpr std::size_t kMaxPasswordLength = 128;

struct LoginLimits {
  int tries = 3;
  // The whole dialogue; a connection left at the prompt is closed after it.
  std::chrono::milliseconds time{std::chrono::minutes(2)};
};

enum class LoginEnd { LoggedIn, Refused, TimedOut, HungUp };

struct LoginResult {
  LoginEnd end = LoginEnd::Refused;
  std::optional<FoundUser> user;  // set when logged in
};

LoginResult ask_login(CallerLine& line, CallerKeys& keys, const std::string& user_base_path,
                      const LoginLimits& limits = {});
