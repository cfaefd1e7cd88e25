#include "nodehost/web/web_request.h"

namespace http = boost::beast::http;

RequestReader::RequestReader() {
  parser_.emplace();
  parser_->header_limit(kRequestHeadLimit);
  parser_->eager(true);
}

RequestReader::State RequestReader::feed(std::string_view& bytes) {
  while (state_ == State::More && !bytes.empty()) {
    boost::beast::error_code error;
    const std::size_t used = parser_->put(boost::asio::buffer(bytes.data(), bytes.size()), error);
    bytes.remove_prefix(used);
    if (error == http::error::need_more) {
      // The parser keeps nothing of a part it could not use: the caller
      // must hand it again with more behind it.
      break;
    }
    if (error == http::error::header_limit) {
      state_ = State::TooLarge;
    } else if (error) {
      state_ = State::Bad;
    } else if (parser_->is_done()) {
      state_ = State::Done;
    }
  }
  return state_;
}
