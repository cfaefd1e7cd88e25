// USERS.DAT as it may lie on disk: cut short, grown by hand, fields without
// their NUL. Read record by record as the modules do and whole as nodehost
// does, the two must agree. Parts: the file, a name to look up.
#include <cstring>
#include <string>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_targets.h"
#include "fuzz/scratch_dir.h"
#include "host/user_base.h"
#include "nodehost/user_store.h"

int fuzz_user_base(const std::uint8_t* data, std::size_t size) {
  const auto parts = split_parts(input_text(data, size), 2);
  const std::string& dir = fresh_scratch_dir();
  put_scratch_file(kUserBaseName, parts[0]);
  const std::string path = dir + kUserBaseName;

  const std::int16_t count = count_user_records(path.c_str());
  FUZZ_CHECK(count >= 0);
  const std::vector<UserRecord> users = read_users(path);
  FUZZ_CHECK(users.size() == parts[0].size() / sizeof(UserRecord));
  UserRecord record;
  FUZZ_CHECK(!read_user_record_at(path.c_str(), -1, record));
  for (std::int32_t index = 0; index <= count; ++index) {
    const bool read = read_user_record_at(path.c_str(), index, record);
    FUZZ_CHECK(read == (static_cast<std::size_t>(index) < users.size()));
    if (read) FUZZ_CHECK(std::memcmp(&record, &users[static_cast<std::size_t>(index)], sizeof record) == 0);
  }

  const std::string name(parts[1].substr(0, parts[1].find('\0')));
  const auto found = find_user(path, name);
  if (found) {
    FUZZ_CHECK(found->index >= 0 && static_cast<std::size_t>(found->index) < users.size());
    FUZZ_CHECK(user_names_match(found->record.name, name.c_str()));
  }
  return 0;
}
