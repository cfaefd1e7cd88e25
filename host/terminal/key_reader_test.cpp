#include "host/terminal/key_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

struct KeyCase {
  std::string bytes;
  std::vector<int> keys;
};

std::vector<int> decode(const std::string& bytes, bool byte_by_byte) {
  KeyReader reader;
  if (byte_by_byte) {
    for (char c : bytes) reader.feed(std::string(1, c));
  } else {
    reader.feed(bytes);
  }
  std::vector<int> keys;
  while (reader.has_key()) keys.push_back(reader.take_key());
  return keys;
}

TEST(KeyReader, DecodesOneKeyPerPressWholeOrSplitAcrossReads) {
  const std::vector<KeyCase> cases = {
      {"a", {'a'}},
      {"\x03", {3}},  // Ctrl-C is a key like any other
      {"\r", {13}},
      {"\r\n", {13}},
      {"\r\0"s, {13}},
      {"\r\r\n", {13, 13}},
      {"\n", {10}},
      {"\r\n\n", {13, 10}},
      {"\0a"s, {'a'}},
      {"\xc4\xfe\x80", {0xC4, 0xFE, 0x80}},
      {"\x08\x7f", {8, 127}},
      {"\x1b[A", {kKeyUp}},
      {"\x1b[B\x1b[C\x1b[D", {kKeyDown, kKeyRight, kKeyLeft}},
      {"\x1bOA\x1bOH\x1bOF", {kKeyUp, kKeyHome, kKeyEnd}},
      {"\x1bOP\x1bOS", {kKeyF1, kKeyF1 + 3}},
      {"\x1b[1;5C", {kKeyRight}},
      {"\x1b[1;2P", {kKeyF1}},
      {"\x1b[15~\x1b[17~\x1b[24~", {kKeyF1 + 4, kKeyF1 + 5, kKeyF12}},
      {"\x1b[2~\x1b[3~\x1b[3;5~\x1b[5~\x1b[6~", {kKeyInsert, kKeyDelete, kKeyDelete, kKeyPageUp, kKeyPageDown}},
      {"\x1b[1~\x1b[4~\x1b[H\x1b[F", {kKeyHome, kKeyEnd, kKeyHome, kKeyEnd}},
      {"\x1b[[A\x1b[[E", {kKeyF1, kKeyF1 + 4}},
      {"\x1b[Z", {kKeyBackTab}},
      {"\x1b[?25h\x1b[99~\x1b[200~", {kKeyUnknown, kKeyUnknown, kKeyUnknown}},
      {"\x1b[31m", {kKeyUnknown}},
      {"\x1b[ q", {kKeyUnknown}},
      {"\x1b[" + std::string(100, '1') + "~", {kKeyUnknown}},
      // Numbers too large for any key stay too large, never wrap round to one.
      {"\x1b[99999999999~", {kKeyUnknown}},
      {"\x1b[4294967299~\x1b[4294967307;5~", {kKeyUnknown, kKeyUnknown}},
      {"\x1b[0000000000003~", {kKeyDelete}},
      {"x\x1b[Ay", {'x', kKeyUp, 'y'}},
      {"\x1bx", {kKeyEscape, 'x'}},
      {"\x1b\x1b[A", {kKeyEscape, kKeyUp}},
      {"\x1b\r\n", {kKeyEscape, 13}},
      {"\x1b[12\x03", {kKeyUnknown, 3}},  // a control byte breaks the sequence off
      {"\x1bO\r", {kKeyUnknown, 13}},
  };
  for (const KeyCase& c : cases) {
    EXPECT_EQ(decode(c.bytes, false), c.keys) << "bytes: " << testing::PrintToString(c.bytes);
    EXPECT_EQ(decode(c.bytes, true), c.keys) << "byte by byte: " << testing::PrintToString(c.bytes);
  }
}

// The same key from an xterm or VT terminal and from an ANSI-BBS one.
TEST(KeyReader, AnsiBbsTerminalsKeysAreTheSameKeysAsXtermsAndVts) {
  const struct {
    int key;
    std::vector<std::string> forms;
  } cases[] = {
      {kKeyPageUp, {"\x1b[5~", "\x1b[V"}},
      {kKeyPageDown, {"\x1b[6~", "\x1b[U"}},
      {kKeyHome, {"\x1b[1~", "\x1b[7~", "\x1b[H", "\x1bOH"}},
      {kKeyEnd, {"\x1b[4~", "\x1b[8~", "\x1b[F", "\x1bOF", "\x1b[K"}},
      {kKeyInsert, {"\x1b[2~", "\x1b[@"}},
      {kKeyUp, {"\x1b[A", "\x1bOA"}},
  };
  for (const auto& c : cases) {
    for (const std::string& form : c.forms) {
      EXPECT_EQ(decode(form, false), std::vector<int>{c.key}) << testing::PrintToString(form);
      EXPECT_EQ(decode(form, true), std::vector<int>{c.key}) << "byte by byte: " << testing::PrintToString(form);
    }
  }
  // The ANSI-BBS letters are CSI forms only: after SS3 they name nothing.
  for (const char* form : {"\x1bOV", "\x1bOU", "\x1bOK", "\x1bO@"}) {
    EXPECT_EQ(decode(form, false), std::vector<int>{kKeyUnknown}) << testing::PrintToString(std::string(form));
  }
}

TEST(KeyReader, LoneEscapeWaitsForTheRestThenIsTheEscapeKey) {
  KeyReader reader;
  reader.feed("a\x1b");
  EXPECT_EQ(reader.take_key(), 'a');
  EXPECT_FALSE(reader.has_key());
  EXPECT_TRUE(reader.escape_pending());
  reader.escape_wait_over();
  EXPECT_FALSE(reader.escape_pending());
  EXPECT_EQ(reader.take_key(), kKeyEscape);
  EXPECT_EQ(reader.take_key(), 0);

  // Once the rest has begun, a sequence is waited for to its end.
  reader.feed("\x1b[");
  reader.escape_wait_over();
  EXPECT_FALSE(reader.has_key());
  reader.feed("A");
  EXPECT_EQ(reader.take_key(), kKeyUp);

  // The wait being over when nothing is pending changes nothing.
  reader.feed("b");
  reader.escape_wait_over();
  EXPECT_EQ(reader.take_key(), 'b');
  EXPECT_FALSE(reader.has_key());
}

}  // namespace
