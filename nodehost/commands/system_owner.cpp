#include "nodehost/commands/system_owner.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "nodehost/commands/cli_text.h"

namespace {

std::string user_name(uid_t uid) {
  const passwd* entry = ::getpwuid(uid);
  return entry != nullptr ? std::string(entry->pw_name) : "uid " + std::to_string(uid);
}

// A CommandError, not a FileError: the login passes it on, as the command
// line's (a directory the sysop named) rather than a system that is down.
struct stat directory_status(const std::string& system_path) {
  struct stat st {};
  if (::stat(system_path.c_str(), &st) != 0) {
    throw CommandError("cannot use " + system_path + ": " + std::strerror(errno));
  }
  return st;
}

void become(const struct stat& st, const std::string& system_path) {
  if (::setgroups(0, nullptr) != 0 || ::setgid(st.st_gid) != 0 || ::setuid(st.st_uid) != 0) {
    throw CommandError("cannot act as " + user_name(st.st_uid) + ", the owner of " + system_path + ": " +
                       std::strerror(errno));
  }
}

}  // namespace

void act_as_owner_when_root(const std::string& system_path) {
  if (::geteuid() != 0) return;
  const struct stat st = directory_status(system_path);
  if (st.st_uid != 0) become(st, system_path);
}

void act_as_system_owner(const std::string& system_path, const std::string& command) {
  const struct stat st = directory_status(system_path);
  const uid_t me = ::geteuid();
  if (me == st.st_uid) return;
  if (me == 0) {
    become(st, system_path);
    return;
  }
  throw CommandError("nodehost " + command + " is for the owner of " + system_path + " (" + user_name(st.st_uid) +
                     ") or root; you are " + user_name(me));
}

UnixUser unix_user(const std::string& name) {
  errno = 0;
  const passwd* entry = ::getpwnam(name.c_str());
  if (entry == nullptr) {
    throw CommandError("no Unix user named " + name + (errno != 0 ? std::string(": ") + std::strerror(errno) : ""));
  }
  return {entry->pw_name, entry->pw_uid, entry->pw_gid};
}
