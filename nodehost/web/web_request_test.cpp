// The limit on a request's head: the request line and every header together,
// however many lines it comes in and however the bytes arrive.
#include "nodehost/web/web_request.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A GET whose head (request line, headers, the empty line) is size bytes:
// header lines of line bytes each (at least 6), and one to fill up.
std::string head_of(std::size_t size, std::size_t line) {
  std::string head = "GET / HTTP/1.1\r\nHost: a\r\n";
  while (size - head.size() - 2 >= line + 16) head += "X: " + std::string(line - 5, 'v') + "\r\n";
  const std::size_t last = size - head.size() - 2;  // at least 16: "X-Last: " and the line's end
  head += "X-Last: " + std::string(last - 10, 'v') + "\r\n";
  return head + "\r\n";
}

RequestReader::State read_in_pieces(const std::string& bytes, std::size_t piece) {
  RequestReader reader;
  std::string pending;
  for (std::size_t at = 0; at < bytes.size() && reader.state() == RequestReader::State::More; at += piece) {
    pending += bytes.substr(at, piece);
    std::string_view rest(pending);
    reader.feed(rest);
    pending.erase(0, pending.size() - rest.size());
  }
  return reader.state();
}

TEST(WebRequest, TheWholeHeadIsLimitedNotEachLine) {
  const struct {
    const char* what;
    std::size_t size;
    std::size_t line;
    RequestReader::State state;
  } cases[] = {
      {"a head of the limit in small headers", kRequestHeadLimit, 20, RequestReader::State::Done},
      {"a head of the limit in one long header", kRequestHeadLimit, kRequestHeadLimit, RequestReader::State::Done},
      {"a byte past the limit in small headers", kRequestHeadLimit + 1, 20, RequestReader::State::TooLarge},
      {"a byte past the limit in one long header", kRequestHeadLimit + 1, kRequestHeadLimit,
       RequestReader::State::TooLarge},
      {"2,000 tiny headers", 2000 * 6 + 100, 6, RequestReader::State::TooLarge},
  };
  for (const auto& c : cases) {
    const std::string head = head_of(c.size, c.line);
    ASSERT_EQ(head.size(), c.size) << c.what;
    for (const std::size_t piece : {head.size(), std::size_t{4096}, std::size_t{100}, std::size_t{1}}) {
      EXPECT_EQ(read_in_pieces(head, piece), c.state) << c.what << ", in pieces of " << piece;
    }
  }
}

// What follows a request belongs to the next one: the next is measured alone.
TEST(WebRequest, EachRequestOnAConnectionHasTheWholeLimit) {
  const std::string first = head_of(kRequestHeadLimit - 100, 50);
  const std::string second = head_of(kRequestHeadLimit, 50);
  std::string bytes = first + second;
  std::string_view rest(bytes);
  RequestReader one;
  EXPECT_EQ(one.feed(rest), RequestReader::State::Done);
  EXPECT_EQ(rest.size(), second.size());
  RequestReader two;
  EXPECT_EQ(two.feed(rest), RequestReader::State::Done);
  EXPECT_TRUE(rest.empty());
}

}  // namespace
