// A caller signing up at the Name: prompt, whatever they type, against a
// user base as it may lie on disk. An account that is made has a name, no
// control byte in any text, a name and alias that look like no other
// user's nor the sysop's and hold no pipe codes, and a password; one that
// waits is locked; any other end leaves the user base as it was. Parts:
// settings (byte 0: bit 0 approval, bit 1 telnet), USERS.DAT, what the
// caller sends before hanging up.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "common/name_skeleton.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_targets.h"
#include "fuzz/scratch_dir.h"
#include "host/unique_fd.h"
#include "host/user_base.h"
#include "nodehost/line/caller_filters.h"
#include "nodehost/line/caller_keys.h"
#include "nodehost/line/caller_line.h"
#include "nodehost/login/sign_up.h"
#include "nodehost/system/user_store.h"
#include "nodehost/system/whole_file.h"

namespace {

bool clean(const char* text) {
  for (const char* c = text; *c != '\0'; ++c) {
    const auto b = static_cast<unsigned char>(*c);
    if (b < 32 || b == 127) return false;
  }
  return true;
}

std::string file_bytes(const std::string& path) {
  std::string bytes;
  read_small_file(path, bytes, 64u << 20);
  return bytes;
}

}  // namespace

int fuzz_sign_up(const std::uint8_t* data, std::size_t size) {
  const auto parts = split_parts(input_text(data, size), 3);
  const SettingBytes settings(parts[0]);
  const std::string& dir = fresh_scratch_dir();
  // Kept small: a base past a few records tells nothing more.
  put_scratch_file(kUserBaseName, parts[1].substr(0, 16 * sizeof(UserRecord)));
  const std::string base = dir + kUserBaseName;
  const std::string before = file_bytes(base);

  const UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  PipePair typed = make_pipe(O_CLOEXEC);
  if (!null || !typed.read) return 0;
  ::fcntl(typed.write.get(), F_SETPIPE_SZ, 1 << 20);
  ::fcntl(typed.write.get(), F_SETFL, O_NONBLOCK);
  std::string_view keys_sent = parts[2];
  while (!keys_sent.empty()) {
    const ssize_t n = ::write(typed.write.get(), keys_sent.data(), keys_sent.size());
    if (n <= 0) break;
    keys_sent.remove_prefix(static_cast<std::size_t>(n));
  }
  typed.write.reset();

  System system;
  system.path = dir;
  system.settings.sysop_name = "Sys Op";
  system.settings.node_count = 1;
  system.settings.log.to = LogTo::Off;
  system.settings.login.new_users = settings.bit(0, 0) ? NewUsers::Approval : NewUsers::Open;
  const LineProtocol protocol = settings.bit(0, 1) ? LineProtocol::Telnet : LineProtocol::Plain;
  SignUpResult result;
  {
    CallerLine line(typed.read.get(), null.get(), caller_filters(Charset::Cp437, protocol));
    CallerKeys keys(line);
    result = sign_up(line, keys, system, "192.0.2.1", CallerKeys::Clock::now() + std::chrono::seconds(30));
  }

  if (result.end != SignUpEnd::Open && result.end != SignUpEnd::Waiting) {
    FUZZ_CHECK(!result.user);
    FUZZ_CHECK(file_bytes(base) == before);
    return 0;
  }
  const std::vector<UserRecord> users = read_users(base);
  FUZZ_CHECK(!users.empty());
  const UserRecord& made = users.back();
  const auto index = static_cast<std::int32_t>(users.size() - 1);
  FUZZ_CHECK(made.name[0] != '\0' && made.password_hash[0] != '\0');
  FUZZ_CHECK(clean(made.name) && clean(made.alias) && clean(made.location));
  const NameRules rules{system.settings.sysop_name, true};
  FUZZ_CHECK(!name_in_use(users, made.name, index, "name", rules));
  FUZZ_CHECK(made.alias[0] == '\0' || !name_in_use(users, made.alias, index, "alias", rules));
  FUZZ_CHECK(!holds_pipe_code(made.name) && !holds_pipe_code(made.alias));
  const bool waiting = (made.host_flags & kHostFlagAwaitingApproval) != 0;
  FUZZ_CHECK(waiting == (result.end == SignUpEnd::Waiting));
  FUZZ_CHECK(!waiting || (made.host_flags & kHostFlagLocked) != 0);
  if (result.end == SignUpEnd::Open) FUZZ_CHECK(result.user && result.user->index == index);
  return 0;
}
