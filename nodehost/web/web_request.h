// One HTTP request from a web caller, taken from the bytes as they arrive,
// with a limit on the request line and headers together and no body at all:
// every request the web line answers is a GET (or HEAD).
#pragma once

#include <boost/beast/http.hpp>
#include <cstddef>
#include <optional>
#include <string_view>

using WebRequest = boost::beast::http::request<boost::beast::http::empty_body>;

// A browser's request line and headers fit in a few kilobytes.
inline constexpr std::size_t kRequestHeadLimit = 8192;

class RequestReader {
 public:
  enum class State { More, Done, Bad, TooLarge };

  RequestReader();

  // Takes what it can of bytes (the rest belongs to what follows the
  // request) and says where the request stands.
  State feed(std::string_view& bytes);
  State state() const { return state_; }
  // Once Done: the request.
  WebRequest take() { return parser_->release(); }

 private:
  std::optional<boost::beast::http::request_parser<boost::beast::http::empty_body>> parser_;
  std::size_t head_bytes_ = 0;  // of this request, taken by the parser
  State state_ = State::More;
};
