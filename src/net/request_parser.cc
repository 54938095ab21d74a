#include "net/request_parser.h"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <optional>
#include <string_view>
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
      case ParseError::kBadTransferEncoding:
        return "bad Transfer-Encoding";
      case ParseError::kUnknownTransferCoding:
        return "unknown transfer coding";
    }
    return "request parse error";
  }
};

bool IsTokenChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Judges a Transfer-Encoding list (RFC 9112 section 6.1): only a list whose
// one coding is chunked frames a body this server can read.
std::optional<ParseError> CheckTransferEncoding(std::string_view list) {
  size_t chunked = 0, others = 0;
  bool last_is_chunked = false;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.empty()) continue;  // empty list elements count for nothing
    // A coding's parameters (";q=...") are allowed by the grammar; chunked
    // takes none, and no other coding is decoded here, so either way the
    // body cannot be read.
    if (!std::all_of(item.begin(), item.end(), IsTokenChar)) return ParseError::kBadTransferEncoding;
    last_is_chunked = boost::beast::iequals(item, "chunked");
    (last_is_chunked ? chunked : others)++;
  }
  if (!last_is_chunked || chunked != 1) return ParseError::kBadTransferEncoding;
  if (others > 0) return ParseError::kUnknownTransferCoding;
  return std::nullopt;
}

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
  if (boost::beast::iequals(name, "Transfer-Encoding")) {
    if (has_transfer_encoding_) transfer_encoding_ += ',';
    transfer_encoding_.append(value.data(), value.size());
    has_transfer_encoding_ = true;
  }
  fields_.emplace(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
}

void RequestParser::on_header_impl(boost::system::error_code& ec) {
  header_done_ = true;
  if (!has_transfer_encoding_) return;
  // HTTP/1.0 has no transfer codings: its framing would be unknown.
  if (version_ < 11) {
    ec = MakeError(ParseError::kBadTransferEncoding);
    return;
  }
  if (auto fault = CheckTransferEncoding(transfer_encoding_)) ec = MakeError(*fault);
}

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
