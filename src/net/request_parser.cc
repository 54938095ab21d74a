#include "net/request_parser.h"

#include <algorithm>
#include <boost/beast/http/error.hpp>

namespace net {
namespace {

namespace http = boost::beast::http;

class ParseCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "net.request"; }
  std::string message(int e) const override {
    switch (static_cast<ParseError>(e)) {
      case ParseError::kTooManyFields:
        return "too many header fields";
    }
    return "request parse error";
  }
};

}  // namespace

const boost::system::error_category& ParseErrorCategory() {
  static const ParseCategory kCategory;
  return kCategory;
}

boost::system::error_code MakeError(ParseError e) {
  return {static_cast<int>(e), ParseErrorCategory()};
}

RequestParser::RequestParser(uint32_t header_bytes, size_t field_limit)
    : field_limit_(field_limit) {
  header_limit(header_bytes);
  // Beast would refuse a long Content-Length while the header is read; the
  // body limit is applied here instead, once the server has chosen it.
  body_limit(boost::none);
}

void RequestParser::SetBodyLimit(uint64_t limit) { body_limit_ = limit; }

void RequestParser::on_request_impl(http::verb, boost::beast::string_view method,
                                    boost::beast::string_view target, int version,
                                    boost::system::error_code&) {
  method_.assign(method.data(), method.size());
  target_.assign(target.data(), target.size());
  version_ = static_cast<unsigned>(version);
}

void RequestParser::on_response_impl(int, boost::beast::string_view, int,
                                     boost::system::error_code& ec) {
  ec = http::error::bad_version;  // a request parser never sees a status line
}

void RequestParser::on_field_impl(http::field, boost::beast::string_view name,
                                  boost::beast::string_view value, boost::system::error_code& ec) {
  if (++fields_seen_ > field_limit_) {
    ec = MakeError(ParseError::kTooManyFields);
    return;
  }
  if (header_done_) return;  // trailer fields carry nothing a handler reads
  fields_.emplace(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
}

void RequestParser::on_header_impl(boost::system::error_code&) { header_done_ = true; }

void RequestParser::on_body_init_impl(const boost::optional<uint64_t>& content_length,
                                      boost::system::error_code& ec) {
  if (content_length && *content_length > body_limit_) {
    ec = http::error::body_limit;
    return;
  }
  // Room for what has arrived, not for what is announced: a body that stalls
  // holds only the bytes it sent (and draws only those on the budget).
  if (content_length)
    body_.reserve(static_cast<size_t>(std::min<uint64_t>(*content_length, 65536)));
}

size_t RequestParser::on_body_impl(boost::beast::string_view body, boost::system::error_code& ec) {
  if (body.size() > body_limit_ - body_.size()) {
    ec = http::error::body_limit;
    return 0;
  }
  body_.append(body.data(), body.size());
  return body.size();
}

void RequestParser::on_chunk_header_impl(uint64_t size, boost::beast::string_view,
                                         boost::system::error_code& ec) {
  if (size > body_limit_ - body_.size()) ec = http::error::body_limit;
}

size_t RequestParser::on_chunk_body_impl(uint64_t, boost::beast::string_view body,
                                         boost::system::error_code& ec) {
  return on_body_impl(body, ec);
}

void RequestParser::on_finish_impl(boost::system::error_code&) {}

}  // namespace net
