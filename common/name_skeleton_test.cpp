/*
 * Checks the keys that decide whether two names read as the same on a CP437 screen. A table of
 * name pairs runs through one parameterized test, which compares two keys with each other; the
 * plain tests after it pin exact keys, the sender cut out of a key, and the detection of colour
 * codes. The functions called depend only on their arguments, so the tests share no state and can
 * run in any order.
 */
#include "common/name_skeleton.h"

#include <gtest/gtest.h>

#include "host/user_base.h"

namespace {

// Pairs a caller would read as the same name, and pairs they would not.
struct Pair {
  const char* what;
  std::string_view a;
  std::string_view b;
  // False matters as much as true: such a pair must keep two different keys, which catches a
  // folding table grown too greedy.
  bool alike;
};

class NameSkeleton : public ::testing::TestWithParam<Pair> {};

TEST_P(NameSkeleton, FoldsWhatLooksAlikeAndNothingElse) {
  const Pair& pair = GetParam();
  EXPECT_EQ(name_skeleton(pair.a) == name_skeleton(pair.b), pair.alike)
      << pair.what << ": \"" << name_skeleton(pair.a) << "\" and \"" << name_skeleton(pair.b) << "\"";
}

// A hex escape takes in every hex digit after it, so "J\xE6" and "de" have to stay separate
// literals: joined, the d and e would become part of the escape.
INSTANTIATE_TEST_SUITE_P(
    LookAlikes, NameSkeleton,
    ::testing::Values(
        Pair{"letter case", "sys op", "SYS OP", true}, Pair{"colour codes", "|04Sys |12Op", "Sys Op", true},
        Pair{"codes past 23 draw nothing either", "S|99ys Op|45", "Sys Op", true},
        Pair{"a code cut off by the end is text", "Sys Op|1", "Sys Op", false},
        Pair{"a bar before a code stays", "||07Sys Op", "|Sys Op", true},
        Pair{"no-break space", "Sys\xFFOp", "Sys Op", true}, Pair{"two spaces", "Sys  Op", "Sys Op", true},
        Pair{"spaces and no-break spaces in a run", "Sys \xFF \xFFOp", "Sys Op", true},
        Pair{"spaces at the ends", " Sys Op\xFF", "Sys Op", true},
        Pair{"a code between spaces", "Sys |07 Op", "Sys Op", true}, Pair{"zero for O", "Sys 0p", "Sys Op", true},
        Pair{"capital I for l", "AIice", "Alice", true}, Pair{"one for l", "A1ice", "Alice", true},
        Pair{"i-acute, i-grave, inverted ! for i", "\xA1\x8D\xADgor", "iiigor", true},
        Pair{"the box line for l", "A\xB3ice", "Alice", true},
        Pair{"florin for f",
             "\x9F"
             "red",
             "Fred", true},
        Pair{"the line across for a hyphen", "Jean\xC4Luc", "Jean-Luc", true},
        Pair{"CP437 letters fold case", "J\x99RG", "J\x94rg", true},
        Pair{"A-diaeresis is not A",
             "\x8E"
             "nn",
             "Ann", false},
        Pair{"o-diaeresis is not o", "J\x94rg", "Jorg", false},
        Pair{"u-diaeresis is not u", "M\x81ller", "Muller", false},
        Pair{"sharp s is not B",
             "\xE1"
             "ob",
             "Bob", false},
        Pair{"mu is not u",
             "J\xE6"
             "de",
             "Jude", false},
        Pair{"alpha is not a", "\xE0nn", "ann", false}, Pair{"the broken bar is not l", "A|ice", "Alice", false},
        Pair{"rn is not m", "Sarn", "Sam", false}, Pair{"underscore is not a space", "Sys_Op", "Sys Op", false},
        Pair{"a space is not nothing", "Sys Op", "SysOp", false},
        Pair{"another name", "Ann Smith", "Bob Jones", false}));

TEST(NameSkeletonKey, IsFoldedSingleSpacedAndMatchesTheLoginRule) {
  // Both codes go first; the leading blank is skipped while the key is empty, space, 0xFF and
  // space shrink to one, and the last blank is popped.
  EXPECT_EQ(name_skeleton("|15 Sys \xFF OP |07"), "sys op");
  EXPECT_EQ(name_skeleton(""), "");
  EXPECT_EQ(name_skeleton("|07\xFF "), "");
  // Names the login takes as one always share a key.
  for (const char* name : {"Ann Smith", "J\x94rg [Z]", "a@", "Bill O'Neil"}) {
    // Only a-z is raised, so byte 0x94 stays the same in both spellings. "Bill" and "BILL" both
    // become "blll".
    std::string upper = name;
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    // Asserted first, since the key comparison proves something only for names the login rule does
    // match.
    ASSERT_TRUE(user_names_match(name, upper.c_str()));
    EXPECT_EQ(name_skeleton(name), name_skeleton(upper)) << name;
  }
}

TEST(NameSkeletonKey, TheSigningPartEndsAtAPlaceOrAColon) {
  struct Case {
    const char* text;
    const char* part;
  };
  const Case cases[] = {
      {"Sys Op (sysop): hi", "sys op"},
      {"Sys Op|07 (node 2)", "sys op"},
      {"Sys Op: hi", "sys op"},
      {"Sys Op(x)", "sys op"},
      {"Sys Op", "sys op"},
      {"(sysop)", ""},
  };
  // The returned view points into the temporary key, which lives just to the end of this
  // comparison; keeping the view longer would need a named string.
  for (const Case& c : cases) EXPECT_EQ(signing_part(name_skeleton(c.text)), c.part) << c.text;
}

TEST(NameSkeletonKey, TellsPipeCodesAsPrintPipeReadsThem) {
  struct Case {
    const char* text;
    bool holds;
  };
  // In "A|1|2" the first bar has one digit before the next bar, and the second has one before the
  // text ends.
  const Case cases[] = {{"|04Ann", true}, {"Ann|99", true}, {"Ann|9", false}, {"Ann |x1", false},
                        {"A|1|2", false}, {"||12", true},   {"Ann", false}};
  for (const Case& c : cases) EXPECT_EQ(holds_pipe_code(c.text), c.holds) << c.text;
}

}  // namespace
