// The server's HTTP/1.1 request parser: Beast's message grammar, with the
// request kept in our own types, so that the header is held once and no
// field of any size makes the parser throw.
//
// Limits: the header (request line and fields) may be header_limit bytes and
// hold field_limit fields; the body may be body_limit bytes. Trailer fields
// of a chunked body are checked against the same field limit and dropped.
//
// Framing: a request with Transfer-Encoding must list exactly "chunked" (in
// any case, across all its Transfer-Encoding fields) and be HTTP/1.1. A list
// that does not end in chunked, names it twice, or is malformed leaves the
// body's length unknown (kBadTransferEncoding, answered 400); chunked after
// another coding names a coding this server does not decode
// (kUnknownTransferCoding, answered 501). Either way the connection must
// close: where the body ends is not known, so nothing after it is a request.
#pragma once

#include <cstdint>
#include <string>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/basic_parser.hpp>
#pragma GCC diagnostic pop

#include "net/http.h"

namespace net {

// Errors of RequestParser beyond Beast's own.
enum class ParseError {
  kTooManyFields = 1,         // the header holds more than field_limit fields
  kBadTransferEncoding = 2,   // Transfer-Encoding that does not frame the body
  kUnknownTransferCoding = 3, // a transfer coding other than chunked
};
const boost::system::error_category& ParseErrorCategory();
boost::system::error_code MakeError(ParseError e);

class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser(uint32_t header_bytes, size_t field_limit);

  // Sets the largest body accepted; past it, put() fails with
  // boost::beast::http::error::body_limit.
  void SetBodyLimit(uint64_t limit);

  const std::string& Method() const { return method_; }
  const std::string& Target() const { return target_; }
  unsigned Version() const { return version_; }
  Headers& Fields() { return fields_; }
  std::string& Body() { return body_; }

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int version,
                       boost::system::error_code& ec) override;
  void on_response_impl(int, boost::beast::string_view, int,
                        boost::system::error_code& ec) override;
  void on_field_impl(boost::beast::http::field, boost::beast::string_view name,
                     boost::beast::string_view value, boost::system::error_code& ec) override;
  void on_header_impl(boost::system::error_code& ec) override;
  void on_body_init_impl(const boost::optional<uint64_t>& content_length,
                         boost::system::error_code& ec) override;
  size_t on_body_impl(boost::beast::string_view body, boost::system::error_code& ec) override;
  void on_chunk_header_impl(uint64_t size, boost::beast::string_view extensions,
                            boost::system::error_code& ec) override;
  size_t on_chunk_body_impl(uint64_t remain, boost::beast::string_view body,
                            boost::system::error_code& ec) override;
  void on_finish_impl(boost::system::error_code& ec) override;

  const size_t field_limit_;
  size_t fields_seen_ = 0;  // header and trailer fields
  bool header_done_ = false;
  uint64_t body_limit_ = 0;
  std::string transfer_encoding_;  // every Transfer-Encoding field, joined by ","
  bool has_transfer_encoding_ = false;
  std::string method_;
  std::string target_;
  unsigned version_ = 11;
  Headers fields_;
  std::string body_;
};

}  // namespace net
