// Whose page may open the line, and which address a web caller is logged
// with, from the request's own headers.
#include "nodehost/web/web_peer.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

namespace http = boost::beast::http;

WebRequest request_with(const std::vector<std::pair<std::string, std::string>>& fields) {
  WebRequest request(http::verb::get, "/", 11);
  for (const auto& [name, value] : fields) request.insert(name, value);
  return request;
}

TEST(WebPeer, OnlyTheBoardsOwnPageOrAListedOneMayOpenTheLine) {
  const std::vector<std::string> listed = {"https://bbs.example.org"};
  const struct {
    const char* host;    // null: none sent
    const char* origin;  // null: none sent
    bool allowed;
  } cases[] = {
      {"127.0.0.1:8023", "http://127.0.0.1:8023", true},
      {"bbs.example.net", "https://bbs.example.net", true},
      {"BBS.Example.NET", "https://bbs.example.net", true},  // host names ignore case
      {"bbs.example.net", "https://bbs.example.org", true},  // listed
      {"127.0.0.1:8023", "http://127.0.0.1:8024", false},    // another port is another site
      {"127.0.0.1:8023", "http://127.0.0.1", false},
      {"bbs.example.net", "https://bbs.example.net/", false},
      {"bbs.example.net", "https://evil.example", false},
      {"bbs.example.net", "null", false},  // a sandboxed or local file's page
      {"bbs.example.net", "https://bbs.example.net.evil.example", false},
      {"bbs.example.net", nullptr, false},
      {nullptr, "https://bbs.example.net", false},
      {"", "http://", false},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> fields;
    if (c.host != nullptr) fields.emplace_back("Host", c.host);
    if (c.origin != nullptr) fields.emplace_back("Origin", c.origin);
    EXPECT_EQ(origin_allowed(request_with(fields), listed), c.allowed)
        << (c.host ? c.host : "(no host)") << " / " << (c.origin ? c.origin : "(no origin)");
  }
}

TEST(WebPeer, AForwardedAddressIsTakenOnlyFromTrustedProxiesAndOnlyTheirPart) {
  const std::vector<std::string> proxies = {"127.0.0.1", "::1", "10.0.0.2"};
  const struct {
    const char* peer;
    std::vector<std::string> forwarded;  // X-Forwarded-For lines, in order
    const char* address;
  } cases[] = {
      {"198.51.100.7", {}, "198.51.100.7"},
      {"198.51.100.7", {"203.0.113.9"}, "198.51.100.7"},  // not a proxy: its claim is ignored
      {"127.0.0.1", {}, "127.0.0.1"},                     // a proxy that says nothing
      {"127.0.0.1", {"203.0.113.9"}, "203.0.113.9"},
      {"127.0.0.1", {"10.9.9.9, 203.0.113.9"}, "203.0.113.9"},    // the client's own claim comes first
      {"127.0.0.1", {"203.0.113.9, 10.0.0.2"}, "203.0.113.9"},    // through two proxies
      {"127.0.0.1", {"10.9.9.9", "203.0.113.9"}, "203.0.113.9"},  // one header line each
      {"::ffff:127.0.0.1", {"2001:db8::1"}, "2001:db8::1"},       // a mapped peer is its IPv4 self
      {"::1", {" 203.0.113.9 "}, "203.0.113.9"},
      {"127.0.0.1", {"203.0.113.9, not-an-address"}, "unknown"},
      {"127.0.0.1", {"203.0.113.9,"}, "unknown"},    // never taken for a local caller
      {"127.0.0.1", {"10.0.0.2, ::1"}, "10.0.0.2"},  // only proxies: the one furthest out
      {"", {"203.0.113.9"}, "unknown"},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> fields;
    for (const std::string& line : c.forwarded) fields.emplace_back("X-Forwarded-For", line);
    EXPECT_EQ(web_caller_address(c.peer, request_with(fields), proxies), c.address)
        << c.peer << " " << (c.forwarded.empty() ? "" : c.forwarded.front());
  }
}

}  // namespace
