// USERS.DAT as it may lie on disk: cut short, grown by hand, fields without
// their NUL. Read record by record from the file, from the shared mapping and
// whole as nodehost does, the three must agree, and a look-up by name (the
// mapping's index, nodehost's find) must give the record a scan finds first.
// Parts: the file, a name to look up.
#include <cstring>
#include <string>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_targets.h"
#include "fuzz/scratch_dir.h"
#include "host/user_base.h"
#include "nodehost/system/user_store.h"

int fuzz_user_base(const std::uint8_t* data, std::size_t size) {
  const auto parts = split_parts(input_text(data, size), 2);
  const std::string& dir = fresh_scratch_dir();
  put_scratch_file(kUserBaseName, parts[0]);
  const std::string path = dir + kUserBaseName;

  const std::size_t whole = parts[0].size() / sizeof(UserRecord);
  const std::int16_t count = count_user_records(path.c_str());
  FUZZ_CHECK(static_cast<std::size_t>(count) == whole);
  const std::vector<UserRecord> users = read_users(path);
  FUZZ_CHECK(users.size() == whole);
  UserBase base(path);
  base.refresh();
  FUZZ_CHECK(static_cast<std::size_t>(base.count()) == whole);

  UserRecord record;
  FUZZ_CHECK(!read_user_record_at(path.c_str(), -1, record));
  FUZZ_CHECK(!base.read(-1, record));
  for (std::int32_t index = 0; index <= count; ++index) {
    const bool read = read_user_record_at(path.c_str(), index, record);
    FUZZ_CHECK(read == (static_cast<std::size_t>(index) < whole));
    UserRecord mapped;
    FUZZ_CHECK(base.read(index, mapped) == read);
    if (!read) continue;
    FUZZ_CHECK(std::memcmp(&record, &users[static_cast<std::size_t>(index)], sizeof record) == 0);
    FUZZ_CHECK(std::memcmp(&record, &mapped, sizeof record) == 0);
  }

  const std::string name(parts[1].substr(0, parts[1].find('\0')));
  std::int32_t first = -1;
  for (std::size_t index = 0; index < users.size() && first < 0; ++index) {
    if (user_names_match(users[index].name, name.c_str())) first = static_cast<std::int32_t>(index);
  }
  UserRecord found_record;
  FUZZ_CHECK(base.find(name, &found_record) == first);
  if (first >= 0) {
    FUZZ_CHECK(std::memcmp(&found_record, &users[static_cast<std::size_t>(first)], sizeof found_record) == 0);
  }
  // An empty name is nobody's: it is what a deleted user's record holds.
  const auto found = find_user(path, name);
  FUZZ_CHECK(found.has_value() == (first >= 0 && !name.empty()));
  if (found) FUZZ_CHECK(found->index == first);
  return 0;
}
