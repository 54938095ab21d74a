// Requests, responses and cookies as the server toolkit hands them to
// handlers. A handler runs on a thread of its own (it may block on database
// work); it may read the request body once, with a limit of its choosing, and
// fills in the response, which the server writes when the handler returns.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace net {

// Header names compare without regard to case.
struct HeaderNameLess {
  bool operator()(std::string_view a, std::string_view b) const;
};
using Headers = std::multimap<std::string, std::string, HeaderNameLess>;

// Reads the body with a limit: more than limit bytes (or more than the
// server reads at all) is an error with code "too_large", any other failure
// (time limit, broken connection, bad framing) an error with code
// "bad_request".
using BodyReader = std::function<util::Result<std::string>(size_t limit)>;

class Request {
 public:
  Request(std::string method, std::string target, Headers headers, BodyReader body,
          std::string remote_address = {});

  const std::string& Method() const { return method_; }
  // The request target exactly as sent, e.g. "/api/letters?after=3".
  const std::string& Target() const { return target_; }
  // The target up to "?", still percent-encoded; of an absolute-form target
  // ("https://host/path?q"), its path ("/path").
  std::string_view Path() const;
  // The part after "?", empty when there is none.
  std::string_view RawQuery() const;
  // The first value of a query parameter, decoded ("+" is a blank, then
  // percent escapes); nullopt when absent. Pairs that do not decode, or hold
  // a ";", are skipped.
  std::optional<std::string> QueryValue(std::string_view name) const;
  // The first value of a header, empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  const Headers& AllHeaders() const { return headers_; }
  // The Host header.
  std::string Host() const { return Header("Host"); }
  // The value of the first cookie with that name, nullopt when there is none.
  std::optional<std::string> Cookie(std::string_view name) const;
  // A {name} segment of the route pattern that matched, percent-decoded.
  std::string PathValue(std::string_view name) const;
  const std::string& RemoteAddress() const { return remote_address_; }

  // Reads the whole body, refusing more than limit bytes. Call at most once;
  // a second call fails.
  util::Result<std::string> ReadBody(size_t limit);
  // Whether the body was read to its end (the connection may then be reused).
  bool BodyConsumed() const { return body_consumed_; }

  // Set by the router.
  void SetPathValues(std::vector<std::pair<std::string, std::string>> values) {
    path_values_ = std::move(values);
  }

 private:
  std::string method_;
  std::string target_;
  Headers headers_;
  BodyReader body_;
  std::string remote_address_;
  std::vector<std::pair<std::string, std::string>> path_values_;
  bool body_read_ = false;
  bool body_consumed_ = false;
};

enum class SameSite { kUnset, kLax, kStrict, kNone };

struct Cookie {
  std::string name;
  std::string value;
  std::string path;
  std::optional<int64_t> max_age;  // seconds; 0 deletes the cookie now
  bool secure = false;
  bool http_only = false;
  SameSite same_site = SameSite::kUnset;
};

// The Set-Cookie value for a cookie, e.g.
// "__Host-sid=abc; Path=/; Max-Age=3600; HttpOnly; Secure; SameSite=Strict".
std::string FormatSetCookie(const Cookie& cookie);

// Fills the buffer with the next bytes of a streamed body and says how many
// it wrote; 0 before the announced length is reached, or an error, ends the
// connection (the peer sees a short body). Like a handler, it runs off the
// I/O threads, and it is destroyed there too, so it may block on a file
// (reading it, closing it).
using BodySource = std::function<util::Result<size_t>(std::span<char> buffer)>;

class Response {
 public:
  int status = 200;
  Headers headers;
  std::string body;

  // Replaces every value of the header.
  void SetHeader(std::string_view name, std::string_view value);
  void AddHeader(std::string_view name, std::string_view value);
  std::string Header(std::string_view name) const;
  void DelHeader(std::string_view name);
  void SetCookie(const Cookie& cookie) { AddHeader("Set-Cookie", FormatSetCookie(cookie)); }

  // A plain-text answer: the status, Content-Type "text/plain; charset=utf-8",
  // X-Content-Type-Options "nosniff", and the text followed by a newline.
  void Error(int status, std::string_view text);

  // Lets this response take longer to write than the server's write limit
  // (long downloads): the limit then bounds each write instead, so a peer
  // that stops reading is still cut off once no byte has moved for that long.
  void LiftWriteLimit() { write_limit_lifted_ = true; }
  bool WriteLimitLifted() const { return write_limit_lifted_; }

  // Sends `length` bytes pulled from source, a buffer at a time, after the
  // handler returns, instead of `body`: memory stays bounded whatever the
  // length. The source (and what it owns) is destroyed once the answer is
  // written or the connection ends.
  void StreamBody(uint64_t length, BodySource source) {
    body.clear();
    stream_length_ = length;
    stream_ = std::move(source);
  }
  const BodySource& Stream() const { return stream_; }
  uint64_t StreamLength() const { return stream_length_; }

 private:
  bool write_limit_lifted_ = false;
  BodySource stream_;
  uint64_t stream_length_ = 0;
};

using Handler = std::function<void(Request&, Response&)>;

// The cross-origin check of the page servers: GET, HEAD and OPTIONS pass; a
// request with Sec-Fetch-Site passes only when it is "same-origin" or "none";
// without it, a request passes when it has no Origin or when the host (and
// port) of its Origin equals its Host header.
bool CrossOriginAllowed(const Request& request);

// Whether a Content-Type value is the media type application/json (in any
// case), with any well-formed parameters (a charset, say).
bool IsJsonContentType(std::string_view value);

// Percent-decoding of a path segment or query part; nullopt on a malformed
// escape.
std::optional<std::string> PercentDecode(std::string_view text);

}  // namespace net
