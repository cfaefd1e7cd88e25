#include "nodehost/line/telnet_filter.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

const std::string IAC = "\xff"s, WILL = "\xfb"s, WONT = "\xfc"s, DO = "\xfd"s, DONT = "\xfe"s;
const std::string SB = "\xfa"s, SE = "\xf0"s;
const std::string BINARY = "\x00"s, ECHO = "\x01"s, SGA = "\x03"s, TTYPE = "\x18"s, NAWS = "\x1f"s,
                  LINEMODE = "\x22"s;

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
    out += ' ';
  }
  return out;
}

struct Case {
  const char* what;
  std::vector<std::string> chunks;  // as they arrive, one from_caller each
  std::string inward;
  std::string reply;
  bool opened = true;  // whether the host's opening went out first
};

// Test names show what a case is, not its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class TelnetFromCaller : public ::testing::TestWithParam<Case> {};

TEST_P(TelnetFromCaller, KeysInwardAnswersBack) {
  const Case& c = GetParam();
  TelnetFilter filter;
  if (c.opened) filter.opening();
  std::string inward, reply;
  for (const std::string& chunk : c.chunks) filter.from_caller(chunk, inward, reply);
  EXPECT_EQ(hex(inward), hex(c.inward)) << c.what;
  EXPECT_EQ(hex(reply), hex(c.reply)) << c.what;
}

const Case kCases[] = {
    {"plain keys", {"abc", "\x1b[A"}, "abc\x1b[A", ""},
    {"bytes 128-254 pass", {"\x80\xc4\xfe"}, "\x80\xc4\xfe", ""},
    {"IAC IAC is one 0xFF", {"a" + IAC + IAC + "b"}, "a\xff" "b", ""},
    {"IAC IAC split", {"a" + IAC, IAC + "b"}, "a\xff" "b", ""},
    {"CR NUL", {"x\r"s + "\0"s + "y"}, "x\ry", ""},
    {"CR LF", {"x\r\ny"}, "x\ry", ""},
    {"CR and NUL split", {"x\r", "\0y"s}, "x\ry", ""},
    {"bare CR, CR CR LF, lone LF", {"\r", "a\r\r\n", "\n"}, "\ra\r\r\n", ""},
    {"NUL not after CR stays", {"\0a"s}, "\0a"s, ""},
    {"the usual answers to the opening",
     {IAC + DO + ECHO + IAC + DO + SGA + IAC + WILL + SGA + IAC + DO + BINARY + IAC + WILL + BINARY},
     "",
     ""},
    {"refusals of the opening are not argued", {IAC + DONT + ECHO + IAC + WONT + SGA}, "", ""},
    {"DO ECHO unasked is agreed", {IAC + DO + ECHO}, "", IAC + WILL + ECHO, false},
    {"WILL SGA unasked is agreed", {IAC + WILL + SGA}, "", IAC + DO + SGA, false},
    {"unknown WILL refused", {"a" + IAC + WILL + TTYPE + "b"}, "ab", IAC + DONT + TTYPE},
    {"unknown DO refused", {IAC + DO + LINEMODE}, "", IAC + WONT + LINEMODE},
    {"negotiation split byte by byte", {"a", IAC, WILL, NAWS, "b"}, "ab", IAC + DONT + NAWS},
    {"subnegotiation swallowed", {"a" + IAC + SB + NAWS + "\0\x50\0\x18"s + IAC + SE + "b"}, "ab", ""},
    {"subnegotiation split, with IAC IAC inside",
     {"a" + IAC + SB, TTYPE + "\0xt"s + IAC, IAC + "erm" + IAC, SE + "b"},
     "ab",
     ""},
    {"commands swallowed", {IAC + "\xf1" + "a" + IAC + "\xf6" + IAC + "\xf9" + "b"}, "ab", ""},
};

INSTANTIATE_TEST_SUITE_P(Streams, TelnetFromCaller, ::testing::ValuesIn(kCases));

TEST(TelnetFilter, ACallerCompressingItsInputEndsTheLineUninflated) {
  // The marker that starts compression, then a zlib stream (one stored block
  // holding "hello"): libtelnet would inflate it into keys.
  const std::string kCompress2 = "\x56"s;
  const std::string stream = "\x78\x01\x01\x05\x00\xfa\xff" "hello" "\x06\x2c\x02\x15"s;
  const std::vector<std::vector<std::string>> arrivals = {
      {"ab" + IAC + SB + kCompress2 + IAC + SE + stream},
      {"ab" + IAC + SB + kCompress2 + IAC + SE, stream, "more"},
  };
  for (const auto& chunks : arrivals) {
    TelnetFilter filter;
    filter.opening();
    std::string inward, reply;
    for (const std::string& chunk : chunks) filter.from_caller(chunk, inward, reply);
    EXPECT_TRUE(filter.broken()) << chunks.size();
    EXPECT_EQ(hex(inward), hex("ab")) << chunks.size();
  }
  TelnetFilter plain;
  std::string inward, reply;
  plain.from_caller("ab" + IAC + SB + NAWS + "\0\x50\0\x18"s + IAC + SE, inward, reply);
  EXPECT_FALSE(plain.broken());
}

TEST(TelnetFilter, OpeningAsksForCharacterModeWithHostEcho) {
  TelnetFilter filter;
  EXPECT_EQ(hex(filter.opening()), hex(IAC + WILL + ECHO + IAC + WILL + SGA + IAC + DO + SGA + IAC + WILL + BINARY +
                                       IAC + DO + BINARY));
}

TEST(TelnetFilter, ToCallerDoublesIacAndKeepsTheRest) {
  TelnetFilter filter;
  filter.opening();
  struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"Hello\r\n\x1b[1;33m\xc4\xc4", "Hello\r\n\x1b[1;33m\xc4\xc4"},
      {"a\xff" "b\xff\xff", "a\xff\xff" "b\xff\xff\xff\xff"},
      {"\r"s + "\0"s, "\r"s + "\0"s},
  };
  for (const auto& c : cases) {
    std::string out = "kept:";
    filter.to_caller(c.in, out);
    EXPECT_EQ(hex(out), hex("kept:" + c.out));
  }
}

}  // namespace
