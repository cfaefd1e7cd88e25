#include "nodehost/web/web_request.h"

#include <algorithm>

namespace http = boost::beast::http;

RequestReader::RequestReader() {
  parser_.emplace();
  parser_->header_limit(kRequestHeadLimit);
  parser_->eager(true);
}

RequestReader::State RequestReader::feed(std::string_view& bytes) {
  while (state_ == State::More && !bytes.empty()) {
    // The parser takes the fields one by one and measures its limit against
    // what it has not taken yet, so the whole head is measured here: it is
    // handed no more than is left of the limit.
    const std::size_t offered = std::min(bytes.size(), kRequestHeadLimit - head_bytes_);
    boost::beast::error_code error;
    const std::size_t used = parser_->put(boost::asio::buffer(bytes.data(), offered), error);
    bytes.remove_prefix(used);
    head_bytes_ += used;
    if (error == http::error::need_more) {
      // The parser keeps nothing of a part it could not use: the caller
      // must hand it again with more behind it.
      if (head_bytes_ + (offered - used) >= kRequestHeadLimit) state_ = State::TooLarge;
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
