#include "common/node_doing.h"

#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/host_data.h"

const char* const status_names[5] = {"Browsing", "Chatting", "Online", "In a shell", "Busy"};

namespace {

// The one user record buffer the alias look-ups read into.
UserRecord user_buffer;

static_assert(sizeof(UserRecord::alias) == kNameSize, "an alias fills at most a name area");

bool read_user(HostServices& services, std::int32_t index) {
  if (services.read_user_record(&user_buffer, index) == 0) return false;
  seal_text_fields(user_buffer);  // whatever the host handed over, its names end in the field
  return true;
}

// The alias of the record just read over name, cut to the name area.
void take_alias(NameArea& name) {
  if (user_buffer.alias[0] == '\0') return;
  const std::size_t length = ::strnlen(user_buffer.alias, kNameSize - 1);
  std::memcpy(name, user_buffer.alias, length);
  name[length] = '\0';
}

// Resolves every pending name through the host's own look-up by name, when
// the host offers one; false (nothing changed) when it does not.
bool lookup_by_name(HostServices& services, const std::vector<std::size_t>& pending, std::span<NameArea* const> names) {
  for (std::size_t k = 0; k < pending.size(); ++k) {
    NameArea& name = *names[pending[k]];
    const int found = services.find_user_record(&user_buffer, name);
    if (found == HostServices::kUserLookupNotOffered) {
      if (k == 0) return false;
      continue;  // withdrawn part way: the names still to come keep their real names
    }
    if (found == 0) continue;
    seal_text_fields(user_buffer);
    take_alias(name);
  }
  return true;
}

std::string_view name_text(const NameArea& name) { return {name, ::strnlen(name, kNameSize)}; }

int status_index(std::int16_t status) { return status >= -4 && status <= 0 ? -status : 1; }

}  // namespace

void lookup_alias_by_scan(NameArea& name, HostServices& services, std::int32_t user_count) {
  for (std::int32_t index = 0; index < user_count; ++index) {
    if (!read_user(services, index)) continue;
    if (services.names_equal(user_buffer.name, name) == 0) {
      take_alias(name);
      return;
    }
  }
}

NodeDoing node_doing(const OnlineRecord& record, const char* sysop_text, const char* user_text) {
  if (sysop_text[0] != '\0') return {DoingSource::Sysop, sysop_text};
  if (record.name[0] == '\0') return {DoingSource::Free, ""};
  if (user_text[0] != '\0') return {DoingSource::Caller, user_text};
  return {DoingSource::Status, status_names[status_index(record.status)]};
}

void lookup_aliases(std::span<NameArea* const> names, HostServices& services, std::int32_t user_count) {
  // Equal names resolve alike, so only the first of each is looked up; the
  // others copy its result afterwards.
  std::vector<std::size_t> first_of(names.size());
  std::vector<std::size_t> pending;
  {
    std::unordered_map<std::string_view, std::size_t> seen;
    for (std::size_t i = 0; i < names.size(); ++i) {
      auto [at, added] = seen.try_emplace(name_text(*names[i]), i);
      first_of[i] = at->second;
      if (added) pending.push_back(i);
    }
  }

  if (!pending.empty() && lookup_by_name(services, pending, names)) pending.clear();

  for (std::int32_t index = 0; index < user_count && !pending.empty(); ++index) {
    if (!read_user(services, index)) continue;
    for (std::size_t k = 0; k < pending.size();) {
      NameArea& name = *names[pending[k]];
      if (services.names_equal(user_buffer.name, name) == 0) {
        take_alias(name);  // the first matching record wins: this name is done
        pending[k] = pending.back();
        pending.pop_back();
      } else {
        ++k;
      }
    }
  }

  for (std::size_t i = 0; i < names.size(); ++i) {
    if (first_of[i] != i) std::memcpy(*names[i], *names[first_of[i]], kNameSize);
  }
}
