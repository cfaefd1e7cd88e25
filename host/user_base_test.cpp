#include "host/user_base.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/system_dir.h"

namespace {

TEST(UserBase, ReadsWholeRecordsOnly) {
  SystemDir dir;
  UserRecord records[2]{};
  std::strcpy(records[0].name, "Ann");
  std::memset(records[1].name, 'B', sizeof records[1].name);
  std::string bytes(reinterpret_cast<const char*>(records), sizeof records);
  dir.write(kUserBaseName, bytes + std::string(100, 'x'));  // a third record cut short
  const std::string path = dir.file(kUserBaseName);

  EXPECT_EQ(count_user_records(path.c_str()), 2);
  UserRecord out{};
  ASSERT_TRUE(read_user_record_at(path.c_str(), 0, out));
  EXPECT_STREQ(out.name, "Ann");
  ASSERT_TRUE(read_user_record_at(path.c_str(), 1, out));
  EXPECT_EQ(std::strlen(out.name), 35u);
  EXPECT_FALSE(read_user_record_at(path.c_str(), 2, out));
  EXPECT_FALSE(read_user_record_at(path.c_str(), -1, out));
  EXPECT_FALSE(read_user_record_at(dir.file("none").c_str(), 0, out));
  EXPECT_EQ(count_user_records(dir.file("none").c_str()), 0);
}

TEST(UserBase, NamesMatchIgnoringCase) {
  EXPECT_TRUE(user_names_match("Ann Smith", "ann SMITH"));
  EXPECT_FALSE(user_names_match("Ann", "Anna"));
}

}  // namespace
