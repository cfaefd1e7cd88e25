/*
 * Exercises the user base through its public functions on a real file in a test directory,
 * checking return values, exceptions and often the raw bytes left on disk. A fixture starts each
 * test with an empty base, and a derived one fills in three users to try the rules about names
 * that look alike. Records are addressed by position, so many expectations rest on the order in
 * which a test adds its users. Refusals are paired with a check that the file did not change, and
 * the locking is tested with real processes instead of threads.
 */
#include "nodehost/system/user_store.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "host/best_effort.h"
#include "host/user_base.h"
#include "tests/support/fault_support.h"
#include "tests/support/system_dir.h"

namespace {

class UserStore : public ::testing::Test {
 protected:
  // The empty file has to exist before a test adds anyone, because add_user refuses a missing base
  // instead of creating it.
  UserStore() { dir.write(kUserBaseName, ""); }
  std::string path() const { return dir.file(kUserBaseName); }
  // Only the name is set, so the other texts stay empty and ansi keeps its default of true; a test
  // that expects no ANSI flag must clear it itself.
  static NewUser named(const std::string& name) {
    NewUser user;
    user.name = name;
    return user;
  }
  SystemDir dir;
};

TEST_F(UserStore, AddsRecordsInTheHostLayoutAndRefusesADuplicateName) {
  NewUser ann = named("Ann Smith");
  ann.alias = "Annie";
  ann.location = "Springfield";
  ann.language = "ENGLISH";
  EXPECT_EQ(add_user(path(), ann), 0);
  NewUser bob = named("Bob");
  bob.ansi = false;
  EXPECT_EQ(add_user(path(), bob), 1);
  EXPECT_THROW(add_user(path(), named("ANN smith")), UserStoreError);

  // Reads the raw file instead of going through read_users, so that a shifted field cannot hide
  // behind a reader that shares the same struct. The offsets are the on-disk layout: the name at 4
  // takes 36 bytes (35 and the terminator), which puts the alias at 40 and the location at 76.
  // Changing UserRecord so that these move breaks existing bases.
  const std::string bytes = dir.read(kUserBaseName);
  ASSERT_EQ(bytes.size(), 2 * sizeof(UserRecord));
  EXPECT_STREQ(bytes.data() + 4, "Ann Smith");
  EXPECT_STREQ(bytes.data() + 40, "Annie");
  EXPECT_STREQ(bytes.data() + 76, "Springfield");
  EXPECT_STREQ(bytes.data() + 551, "ENGLISH");
  std::uint32_t flags[2];
  // Copied out with memcpy because the bytes sit in a char buffer, where reading them through an
  // integer pointer would not be valid. The second record starts at 1024, so its flags are at
  // 1632.
  std::memcpy(&flags[0], bytes.data() + 608, 4);
  std::memcpy(&flags[1], bytes.data() + 1024 + 608, 4);
  EXPECT_EQ(flags[0], kUserFlagAnsi);
  EXPECT_EQ(flags[1], 0u);

  const auto found = find_user(path(), "bob");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->index, 1);
  EXPECT_FALSE(find_user(path(), "Carol"));
  EXPECT_EQ(read_users(path()).size(), 2u);
}

TEST_F(UserStore, FieldsMustFitAndBeSafe) {
  struct Case {
    const char* what;
    NewUser user;
    bool ok;
  };
  // Starts from a user that passes and changes one field, so a refusal can come from that field
  // alone.
  auto with = [](auto change) {
    NewUser user;
    user.name = "Somebody";
    change(user);
    return user;
  };
  // The lengths come in pairs around each limit: the last that fits beside its terminator, and one
  // more. The order matters too, since the 36-character name is picked out by its index below.
  const Case cases[] = {
      {"name 35", with([](NewUser& u) { u.name = std::string(35, 'n'); }), true},
      {"name 36", with([](NewUser& u) { u.name = std::string(36, 'n'); }), false},
      {"empty name", with([](NewUser& u) { u.name.clear(); }), false},
      {"escape in name", with([](NewUser& u) { u.name = "Eve\x1b[2J"; }), false},
      {"alias 35", with([](NewUser& u) { u.alias = std::string(35, 'a'); }), true},
      {"alias 36", with([](NewUser& u) { u.alias = std::string(36, 'a'); }), false},
      {"location 25", with([](NewUser& u) { u.location = std::string(25, 'l'); }), true},
      {"location 26", with([](NewUser& u) { u.location = std::string(26, 'l'); }), false},
      {"language 15", with([](NewUser& u) { u.language = std::string(15, 'L'); }), true},
      {"language 16", with([](NewUser& u) { u.language = std::string(16, 'L'); }), false},
      {"language dir", with([](NewUser& u) { u.language = "../ETC"; }), false},
      {"language slash", with([](NewUser& u) { u.language = "A/B"; }), false},
      {"high bytes", with([](NewUser& u) { u.name = "J\x94rg"; }), true},
  };
  for (const auto& c : cases) {
    if (c.ok) {
      EXPECT_NO_THROW(check_new_user(c.user)) << c.what;
    } else {
      EXPECT_THROW(check_new_user(c.user), UserStoreError) << c.what;
    }
  }
  // add_user has to apply the same check before it writes: the file is still zero bytes long
  // afterwards.
  EXPECT_THROW(add_user(path(), cases[1].user), UserStoreError);
  EXPECT_EQ(dir.read(kUserBaseName).size(), 0u);
}

TEST_F(UserStore, AnAppendAfterATornTailKeepsRecordsWhole) {
  add_user(path(), named("Ann"));
  // Leaves 1024 + 100 bytes, as an append cut short would. The next record must go to the last
  // whole boundary, 1124 / 1024 = 1, and so overwrite the tail; written at the end of the file, it
  // would be out of step with the record size and unreadable.
  dir.write(kUserBaseName, dir.read(kUserBaseName) + std::string(100, 'x'));
  EXPECT_EQ(add_user(path(), named("Bob")), 1);
  EXPECT_EQ(dir.read(kUserBaseName).size(), 2 * sizeof(UserRecord));
  EXPECT_TRUE(find_user(path(), "Bob"));
}

TEST_F(UserStore, LooksUpEveryRecordOfALargeBaseWithATornTail) {
  constexpr int kUsers = 130;  // more than one piece of the read, and a part of one
  std::string bytes;
  for (int i = 0; i < kUsers; ++i) {
    UserRecord record{};
    format_into(record.name, sizeof record.name, "User %d", i);
    bytes.append(reinterpret_cast<const char*>(&record), sizeof record);
  }
  dir.write(kUserBaseName, bytes + std::string(100, 'x'));
  // Positions on both sides of 64, the first one at 128 and the very last, where a read done in
  // blocks would slip by one or drop a short final block.
  for (const int index : {0, 63, 64, 65, 128, kUsers - 1}) {
    const auto found = find_user(path(), "user " + std::to_string(index));
    ASSERT_TRUE(found) << index;
    EXPECT_EQ(found->index, index);
    EXPECT_EQ(found->record.name, "User " + std::to_string(index));
  }
  // One past the last record, where the 100 stray bytes are: they must not count as a user.
  EXPECT_FALSE(find_user(path(), "User 130"));
  const auto users = read_users(path());
  ASSERT_EQ(users.size(), std::size_t{kUsers});
  EXPECT_STREQ(users.back().name, "User 129");
}

TEST_F(UserStore, MissingUserBaseIsRefused) {
  dir.remove(kUserBaseName);
  // A missing base is a FileError, not a UserStoreError, and the failed add must not leave a new
  // file behind. Reading is more lenient and reports no users.
  EXPECT_THROW(add_user(path(), named("Ann")), FileError);
  EXPECT_FALSE(dir.exists(kUserBaseName));
  EXPECT_TRUE(read_users(path()).empty());
}

TEST_F(UserStore, ABaseLockedTooLongOrLinkedIsRefusedWithTheReason) {
  {
    // The inner block limits how long the lock is held, so the steps after it work on an unlocked
    // base.
    LockHolder holder(path());
    ASSERT_TRUE(holder.holding());
    try {
      add_user(path(), named("Ann"));
      ADD_FAILURE() << "added while another process held the lock";
    } catch (const FileError& error) {
      EXPECT_NE(std::string(error.what()).find("is locked by another process"), std::string::npos) << error.what();
      EXPECT_EQ(error.path, path());
    }
  }
  EXPECT_TRUE(read_users(path()).empty());
  dir.remove(kUserBaseName);
  dir.write("elsewhere", "");
  // The link points to an empty file that would do as a base, so the refusal is due to the link
  // itself. The target is read back to show that nothing was written through it.
  ASSERT_EQ(::symlink(dir.file("elsewhere").c_str(), path().c_str()), 0);
  EXPECT_THROW(add_user(path(), named("Ann")), FileError);
  EXPECT_EQ(dir.read("elsewhere"), "");
}

// Processes adding at once: every distinct name lands exactly once, and of
// several adding the same name exactly one succeeds.
TEST_F(UserStore, ConcurrentAddsNeitherLoseNorDoubleRecords) {
  constexpr int kWriters = 8;
  std::vector<pid_t> children;
  for (int i = 0; i < kWriters; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // Assertions in a child would not reach the parent, so the result travels in the exit status:
    // 1 when a distinct name failed, 10 when this child added the shared name, 11 when it was
    // refused. The child leaves through _exit, which skips destructors and exit handlers, so it
    // neither tears down the fixture it shares with the parent nor runs on into other tests.
    if (pid == 0) {
      int failures = 0;
      for (int j = 0; j < 10; ++j) {
        try {
          add_user(path(), named("User " + std::to_string(i) + "-" + std::to_string(j)));
        } catch (...) {
          ++failures;
        }
      }
      bool same_added = true;
      try {
        add_user(path(), named("Same Name"));
      } catch (const UserStoreError&) {
        same_added = false;
      }
      ::_exit(failures == 0 ? (same_added ? 10 : 11) : 1);
    }
    children.push_back(pid);
  }
  int winners = 0;
  for (pid_t pid : children) {
    int status = 0;
    // A signal can interrupt the wait before the child has ended; without the retry, status would
    // still be 0 and would be taken for a clean exit.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 1);
    if (WEXITSTATUS(status) == 10) ++winners;
  }
  EXPECT_EQ(winners, 1);
  const auto users = read_users(path());
  // 8 writers with 10 names each, plus the one shared name: 81 records. Fewer means that one
  // append overwrote another, more that the shared name got in twice.
  EXPECT_EQ(users.size(), static_cast<std::size_t>(kWriters * 10 + 1));
  EXPECT_EQ(dir.read(kUserBaseName).size() % sizeof(UserRecord), 0u);
}

TEST_F(UserStore, UpdateChangesOneRecordInPlace) {
  add_user(path(), named("Ann"));
  add_user(path(), named("Bob"));
  EXPECT_TRUE(update_user(path(), "BOB", [](UserRecord& r) { std::strcpy(r.password_hash, "$argon2id$x"); }));
  EXPECT_FALSE(update_user(path(), "Carol", [](UserRecord&) {}));
  const auto users = read_users(path());
  ASSERT_EQ(users.size(), 2u);
  EXPECT_STREQ(users[0].password_hash, "");
  EXPECT_STREQ(users[1].password_hash, "$argon2id$x");

  // Where the user was found is only a first guess: a record that holds
  // someone else now (or none at all) sends the update through the base.
  const auto mark = [](const char* hash) { return [hash](UserRecord& r) { std::strcpy(r.password_hash, hash); }; };
  // Record 0 is Ann's, so trusting the index would give Bob's hash to her. The next two calls pass
  // an index past the end and a negative one, which must be caught before a record is looked at;
  // the last names nobody, so Bob's record at 1 must stay untouched. Ann ends with "$c", the later
  // of her two updates.
  EXPECT_TRUE(update_user_at(path(), 0, "Bob", mark("$a")));
  EXPECT_TRUE(update_user_at(path(), 7, "Ann", mark("$b")));
  EXPECT_TRUE(update_user_at(path(), -1, "Ann", mark("$c")));
  EXPECT_FALSE(update_user_at(path(), 1, "Carol", mark("$d")));
  const auto after = read_users(path());
  ASSERT_EQ(after.size(), 2u);
  EXPECT_STREQ(after[0].password_hash, "$c");
  EXPECT_STREQ(after[1].password_hash, "$a");
}

}  // namespace

namespace {

TEST_F(UserStore, NamesAndAliasesAreUniqueAmongBoth) {
  NewUser ann = named("Ann Smith");
  ann.alias = "Annie";
  add_user(path(), ann);
  add_user(path(), named("Bob"));
  struct Case {
    const char* what;
    const char* name;
    const char* alias;
    const char* message;
  };
  // Names and aliases share one pool, so all four pairings are tried, each in another letter case.
  // The alias cases use the free name Carol, so that only the alias can be refused, and the
  // message shows which rule applied.
  const Case cases[] = {
      {"a name as a name", "ANN SMITH", "", "a user named Ann Smith is already there"},
      {"an alias as a name", "annie", "", "already in use as an alias"},
      {"a name as an alias", "Carol", "bob", "is another user's name"},
      {"an alias as an alias", "Carol", "ANNIE", "already in use as an alias"},
  };
  for (const Case& c : cases) {
    NewUser user = named(c.name);
    user.alias = c.alias;
    try {
      add_user(path(), user);
      ADD_FAILURE() << c.what << ": added";
    } catch (const UserStoreError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << c.what << ": " << error.what();
    }
  }
  EXPECT_EQ(read_users(path()).size(), 2u) << "nothing was added";
}

TEST_F(UserStore, ChangesKeepTheRulesAndDeletionsKeepTheRecordNumbers) {
  NewUser ann = named("Ann Smith");
  ann.alias = "Annie";
  add_user(path(), ann);
  add_user(path(), named("Bob"));
  add_user(path(), named("Carol"));

  UserChange change;
  change.alias = "Bobby";
  change.location = "Leeds";
  change.ansi = false;
  const FoundUser bob = change_user(path(), "bob", change);
  EXPECT_EQ(bob.index, 1);
  EXPECT_STREQ(bob.record.alias, "Bobby");
  EXPECT_STREQ(bob.record.location, "Leeds");
  EXPECT_EQ(bob.record.flags & kUserFlagAnsi, 0u);
  // A user may keep, or take back, an alias that matches their own name.
  UserChange own;
  own.alias = "BOB";
  EXPECT_NO_THROW(change_user(path(), "Bob", own));

  UserChange taken;
  taken.name = "annie";
  EXPECT_THROW(change_user(path(), "Carol", taken), UserStoreError);
  UserChange controls;
  controls.location = "Lee\x1b[2Jds";
  EXPECT_THROW(change_user(path(), "Carol", controls), UserStoreError);
  // Even a change that sets nothing must fail for an unknown user, rather than pass as having
  // nothing to do.
  EXPECT_THROW(change_user(path(), "Dave", UserChange{}), UserStoreError);

  ASSERT_TRUE(delete_user(path(), "ann smith"));
  EXPECT_FALSE(delete_user(path(), "ann smith"));
  const std::vector<UserRecord> users = read_users(path());
  ASSERT_EQ(users.size(), 3u) << "the record stays, emptied";
  EXPECT_FALSE(user_record_in_use(users[0]));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&users[0]), sizeof users[0]), std::string(sizeof users[0], '\0'));
  EXPECT_EQ(find_user(path(), "Carol")->index, 2);
  // The emptied record's name is an empty string, so a plain comparison would match it here.
  EXPECT_FALSE(find_user(path(), "")) << "an emptied record is nobody's";
  // The name and alias are free again.
  NewUser again = named("Annie");
  // "Annie" was the deleted user's alias. The new record is appended at 3 and does not reuse the
  // emptied slot 0, so a number that once meant Ann does not come to mean someone else.
  EXPECT_EQ(add_user(path(), again), 3);
}

}  // namespace

namespace {

// The sysop's account, Ann (with an alias) and Bob; what the sysop's
// commands and a caller's sign-up may not take from them.
class NameRulesTest : public UserStore {
 protected:
  // Fixes the positions the tests below count on: the sysop at 0, Ann at 1, Bob at 2. The sysop's
  // rules are needed here, since under a caller's rules the first add would be refused.
  NameRulesTest() {
    add_user(path(), named("Sys Op"), 0, sysop());
    NewUser ann = named("Ann Smith");
    ann.alias = "Annie";
    add_user(path(), ann, 0, sysop());
    add_user(path(), named("Bob"), 0, sysop());
  }
  static NameRules sysop() { return NameRules{"Sys Op", false}; }
  static NameRules caller() { return NameRules{"Sys Op", true}; }
};

// Each look-alike is refused as a new user's name and alias, and as Bob's
// new name and alias, whoever chooses it.
TEST_F(NameRulesTest, ALookAlikeOfAnotherUsersNameOrAliasIsRefusedEverywhere) {
  // The last entry splits its escapes because a hex escape takes in every hex digit that follows:
  // written as one, the e would become part of the number. In CP437, 0x8D is an i with a grave
  // accent, so the text reads much like Annie.
  const char* const look_alikes[] = {
      "|04Sys |12Op",    // colour codes draw nothing
      "Sys\xFFOp",       // a no-break space
      "Sys  Op",         // two spaces
      " SYS 0P",         // case, a zero, a space before
      "Sys Op (sysop)",  // signs a notice as the sysop
      "Sys Op: hi",
      "Ann  Sm1th",  // another user's name
      "Ann Smith|07",   "ANN\xFFSMITH (node 2)",
      "Ann1e",        // another user's alias
      "Ann\x8D\x65",  // Ann, 0x8D, e
  };
  const std::string before = dir.read(kUserBaseName);
  for (const char* text : look_alikes) {
    for (const NameRules& rules : {sysop(), caller()}) {
      NewUser as_name = named(text);
      EXPECT_THROW(add_user(path(), as_name, 0, rules), UserStoreError) << "name " << text;
      // A name like nobody's, so that the alias alone can cause the refusal.
      NewUser as_alias = named("Dora Lee");
      as_alias.alias = text;
      EXPECT_THROW(add_user(path(), as_alias, 0, rules), UserStoreError) << "alias " << text;
      UserChange name;
      name.name = text;
      EXPECT_THROW(change_user(path(), "Bob", name, rules), UserStoreError) << "new name " << text;
      UserChange alias;
      alias.alias = text;
      EXPECT_THROW(change_user(path(), "Bob", alias, rules), UserStoreError) << "new alias " << text;
    }
  }
  // Compared inside EXPECT_TRUE so that a failure does not print whole binary records.
  EXPECT_TRUE(dir.read(kUserBaseName) == before) << "nothing was added or changed";

  NewUser dora = named("Dora Lee");
  dora.alias = "Dee";
  EXPECT_EQ(add_user(path(), dora, 0, caller()), 3) << "a name like nobody's";
  UserChange own;
  // Resembles only the name of the record being changed, which is exempt from the comparison. The
  // sysop's rules are used because a caller's would refuse the colour code first.
  own.alias = "|12DORA  LEE";
  EXPECT_NO_THROW(change_user(path(), "Dora Lee", own, sysop())) << "an alias like the user's own name";
}

TEST_F(NameRulesTest, TheSysopsNameIsTheSysopsAccountsAlone) {
  // Without the account in the base the name stays reserved.
  ASSERT_TRUE(delete_user(path(), "Sys Op"));
  for (const char* text : {"Sys Op", "sys\xFFop"}) {
    EXPECT_THROW(add_user(path(), named(text), 0, caller()), UserStoreError) << text;
    UserChange name;
    name.name = text;
    EXPECT_THROW(change_user(path(), "Bob", name, sysop()), UserStoreError) << text;
    UserChange alias;
    alias.alias = text;
    EXPECT_THROW(change_user(path(), "Bob", alias, sysop()), UserStoreError) << text;
  }
  // The sysop's rules open the reserved name only to its exact spelling; two spaces make it
  // someone else's look-alike.
  EXPECT_THROW(add_user(path(), named("Sys  Op"), 0, sysop()), UserStoreError) << "a look-alike of it";
  // The sysop makes their own account again, and may give it an alias like its name.
  NewUser account = named("Sys Op");
  account.alias = "SYSOP";
  const std::int32_t index = add_user(path(), account, 0, sysop());
  UserChange alias;
  alias.alias = "|15Sys  Op";
  EXPECT_NO_THROW(change_user(path(), "Sys Op", alias, sysop()));
  EXPECT_STREQ(read_users(path())[static_cast<std::size_t>(index)].alias, "|15Sys  Op");
}

TEST_F(NameRulesTest, PipeCodesAreTheSysopsToGiveAndOnlyInAliases) {
  NewUser coloured = named("|12Carol");
  EXPECT_THROW(add_user(path(), coloured, 0, sysop()), UserStoreError) << "a name";
  UserChange name;
  name.name = "Bo|01b";
  EXPECT_THROW(change_user(path(), "Bob", name, sysop()), UserStoreError) << "a new name";

  NewUser carol = named("Carol");
  carol.alias = "|12Caz";
  EXPECT_THROW(add_user(path(), carol, 0, caller()), UserStoreError) << "a caller's own alias";
  // The same user was refused just above under a caller's rules. That this add succeeds also shows
  // the refusal left no Carol behind.
  EXPECT_NO_THROW(add_user(path(), carol, 0, sysop())) << "an alias the sysop gives";
  UserChange alias;
  alias.alias = "|14Bobby";
  EXPECT_NO_THROW(change_user(path(), "Bob", alias, sysop()));

  // A record that holds codes already keeps them through other changes.
  const std::vector<UserRecord> users = read_users(path());
  // Bob's record is patched in the file at byte 2 * 1024, since change_user would refuse to give
  // him a name with codes. He must then be found under the name as stored, codes included, and a
  // change of location alone must not test that name again.
  UserRecord held = users[2];
  set_text_field(held.name, "B|04ob");
  std::string bytes = dir.read(kUserBaseName);
  bytes.replace(2 * sizeof(UserRecord), sizeof held, reinterpret_cast<const char*>(&held), sizeof held);
  dir.write(kUserBaseName, bytes);
  UserChange location;
  location.location = "Leeds";
  EXPECT_STREQ(change_user(path(), "B|04ob", location, sysop()).record.alias, "|14Bobby");
}

TEST_F(NameRulesTest, ACallerNamesNoPlaceOfASignedNotice) {
  // The last text has a zero for the O and no closing bracket, so neither spelling it differently
  // nor leaving it open gets past the rule.
  for (const char* text : {"Dee (sysop)", "Dora (node 3)", "Dora (N0DE"}) {
    NewUser user = named("Dora Lee");
    user.alias = text;
    EXPECT_THROW(add_user(path(), user, 0, caller()), UserStoreError) << text;
    EXPECT_NO_THROW(add_user(path(), user, 0, sysop())) << text;
    // Frees the name for the next round. Otherwise the caller's add would be refused for the
    // duplicate name, whatever its alias, and the sysop's add would fail.
    ASSERT_TRUE(delete_user(path(), "Dora Lee"));
  }
}

}  // namespace
