#include "nodehost/session/login_prompt.h"

#include <optional>

#include "host/terminal/line_editor.h"
#include "host/user_base.h"
#include "nodehost/line/caller_line.h"
#include "nodehost/session/caller_keys.h"
#include "nodehost/session/password.h"
#include "nodehost/session/password_check_slots.h"

namespace {

using Clock = CallerKeys::Clock;

enum class Typed { Line, TimedOut, HungUp };

// The end of a dialogue that did not finish: the key that was read instead of
// the line.
Typed interrupted(int key) { return key == CallerKeys::kTimedOut ? Typed::TimedOut : Typed::HungUp; }

// A line typed with echo, edited as module input is.
Typed read_name(CallerLine& line, CallerKeys& keys, Clock::time_point deadline, std::string& out) {
  LineEditor editor(static_cast<int>(kMaxUserName), 0);
  for (;;) {
    const int key = keys.next_key(deadline);
    if (key < 0) return interrupted(key);
    std::string echo;
    const bool done = editor.take(key, echo);
    if (!echo.empty()) line.write(echo);
    if (done) {
      out = editor.text();
      return Typed::Line;
    }
  }
}

// The same rules with nothing shown, and nothing of the secret left behind
// in a buffer the editor would own.
Typed read_password(CallerKeys& keys, Clock::time_point deadline, std::string& out) {
  out.clear();
  out.reserve(kMaxPasswordLength);
  for (;;) {
    const int key = keys.next_key(deadline);
    if (key < 0) return interrupted(key);
    if (key == '\r' || key == '\n') return Typed::Line;
    if (key == 8 || key == 127) {
      if (!out.empty()) out.pop_back();
    } else if (((key >= 32 && key <= 126) || (key >= 128 && key <= 255)) && out.size() < kMaxPasswordLength) {
      out.push_back(static_cast<char>(key));
    }
  }
}

LoginResult ended(CallerLine& line, Typed how) {
  if (how == Typed::TimedOut) {
    line.write("\r\nLogin timed out.\r\n");
    return {LoginEnd::TimedOut, std::nullopt};
  }
  return {LoginEnd::HungUp, std::nullopt};
}

}  // namespace

LoginResult ask_login(CallerLine& line, CallerKeys& keys, const std::string& user_base_path,
                      const LoginLimits& limits) {
  const auto deadline = Clock::now() + limits.time;
  line.write("\r\n");
  for (int attempt = 0; attempt < limits.tries;) {
    line.write("Name: ");
    std::string name;
    Typed typed = read_name(line, keys, deadline, name);
    if (typed != Typed::Line) return ended(line, typed);
    line.write("\r\n");
    if (name.empty()) continue;  // asked again; only a name typed counts as a try
    if (!limits.new_user_word.empty() && user_names_match(name, limits.new_user_word)) return {LoginEnd::SignUp, {}};

    line.write("Password: ");
    std::string password;
    typed = read_password(keys, deadline, password);
    if (typed != Typed::Line) {
      wipe_secret(password);
      return ended(line, typed);
    }
    line.write("\r\n");
    std::optional<FoundUser> user;
    try {
      user = find_user(user_base_path, name);
    } catch (...) {
      wipe_secret(password);
      throw;
    }
    bool right = false;
    {
      // A caller who finds every slot taken until the time limit hears what
      // any caller too slow for it hears.
      std::optional<PasswordCheckSlot> slot;
      if (!limits.check_slots_path.empty()) slot.emplace(limits.check_slots_path, deadline);
      if (slot && !slot->may_check()) {
        wipe_secret(password);
        return ended(line, Typed::TimedOut);
      }
      right = check_password(user ? &user->record : nullptr, password);
    }
    wipe_secret(password);
    if (right) return {LoginEnd::LoggedIn, user};
    if (limits.on_failure) limits.on_failure(name);
    if (!line.pause(limits.failure_delay)) return {LoginEnd::HungUp, std::nullopt};
    line.write(std::string(kLoginIncorrect) + "\r\n\r\n");
    ++attempt;
  }
  return {LoginEnd::Refused, std::nullopt};
}
