/*
 * Helpers for HTTP requests and responses. On the request side they split the target into path and
 * query, look up query values, headers, cookies and path values, and allow the body to be read
 * once. On the response side they set headers, format Set-Cookie values and fill in plain-text
 * errors. Free functions check whether a state-changing request is allowed from another origin,
 * validate a JSON Content-Type, and percent-decode text.
 */
#include "net/http.h"

#include <strings.h>

#include <algorithm>
#include <cctype>

#include "util/text.h"

namespace net {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Returns -1 for any non-hex character, and PercentDecode treats that as a failed escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ASCII case-insensitive ordering, where a prefix sorts first. "Content-Type" and "content-type"
// are neither less than the other, so a header container using this ordering treats them as the
// same name.
bool HeaderNameLess::operator()(std::string_view a, std::string_view b) const {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    int x = std::tolower(static_cast<unsigned char>(a[i]));
    int y = std::tolower(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

Request::Request(std::string method, std::string target, Headers headers, BodyReader body,
                 std::string remote_address)
    : method_(std::move(method)),
      target_(std::move(target)),
      headers_(std::move(headers)),
      body_(std::move(body)),
      remote_address_(std::move(remote_address)) {}

std::string_view Request::Path() const {
  std::string_view t = target_;
  t = t.substr(0, t.find('?'));
  // An absolute-form target ("http://host/path") is routed by its path.
  size_t scheme_end = t.find("://");
  if (scheme_end == std::string_view::npos || t.starts_with("/")) return t;
  std::string_view scheme = t.substr(0, scheme_end);
  bool web = (scheme.size() == 4 && strncasecmp(scheme.data(), "http", 4) == 0) ||
             (scheme.size() == 5 && strncasecmp(scheme.data(), "https", 5) == 0);
  if (!web) return t;
  t.remove_prefix(scheme_end + 3);
  size_t slash = t.find('/');
  return slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
}

// An empty result cannot tell a target without "?" from one ending in "?".
std::string_view Request::RawQuery() const {
  std::string_view t = target_;
  size_t q = t.find('?');
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

namespace {

// '+' becomes a space before decoding, so an escaped "%2B" still comes out as '+'.
std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string plus(s);
  for (char& ch : plus)
    if (ch == '+') ch = ' ';
  return PercentDecode(plus);
}

}  // namespace

// Returns the first matching pair, so "x=1&x=2" gives "1". A pair without '=' gives an empty
// value. Pairs that hold ';' or fail to decode are skipped rather than failing the lookup.
std::optional<std::string> Request::QueryValue(std::string_view name) const {
  std::string_view query = RawQuery();
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    auto value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    if (*key == name) return value;
  }
  return std::nullopt;
}

std::string Request::Header(std::string_view name) const {
  auto it = headers_.find(std::string(name));
  return it == headers_.end() ? std::string() : it->second;
}

bool Request::HasHeader(std::string_view name) const {
  return headers_.find(std::string(name)) != headers_.end();
}

// Looks through every Cookie header and splits each one on ';'. Names match exactly, and one pair
// of surrounding quotes is stripped, so `a=1; b="x"` gives "x" for b.
std::optional<std::string> Request::Cookie(std::string_view name) const {
  auto [first, last] = headers_.equal_range("Cookie");
  for (auto it = first; it != last; ++it) {
    std::string_view rest = it->second;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = Trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || Trim(part.substr(0, eq)) != name) continue;
      std::string_view value = Trim(part.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

// A linear scan that takes the first match; a missing name and an empty value both return "".
std::string Request::PathValue(std::string_view name) const {
  for (const auto& [key, value] : path_values_)
    if (key == name) return value;
  return {};
}

// A second call fails even when the first one failed. body_consumed_ records only whether the
// reader succeeded.
util::Result<std::string> Request::ReadBody(size_t limit) {
  if (body_read_) return util::Fail("request body: already read", "bad_request");
  body_read_ = true;
  if (!body_) return std::string();
  auto body = body_(limit);
  body_consumed_ = body.has_value();
  return body;
}

// Name and value are joined as given, without escaping.
std::string FormatSetCookie(const Cookie& c) {
  std::string out = c.name + "=" + c.value;
  if (!c.path.empty()) out += "; Path=" + c.path;
  // A negative max age is clamped to 0, which tells the browser to drop the cookie at once.
  if (c.max_age) out += "; Max-Age=" + std::to_string(std::max<int64_t>(*c.max_age, 0));
  if (c.http_only) out += "; HttpOnly";
  if (c.secure) out += "; Secure";
  switch (c.same_site) {
    case SameSite::kUnset:
      break;
    case SameSite::kLax:
      out += "; SameSite=Lax";
      break;
    case SameSite::kStrict:
      out += "; SameSite=Strict";
      break;
    case SameSite::kNone:
      out += "; SameSite=None";
      break;
  }
  return out;
}

// Removing the name first leaves exactly one entry for it afterwards.
void Response::SetHeader(std::string_view name, std::string_view value) {
  DelHeader(name);
  AddHeader(name, value);
}

void Response::AddHeader(std::string_view name, std::string_view value) {
  headers.emplace(std::string(name), std::string(value));
}

std::string Response::Header(std::string_view name) const {
  auto it = headers.find(std::string(name));
  return it == headers.end() ? std::string() : it->second;
}

void Response::DelHeader(std::string_view name) { headers.erase(std::string(name)); }

// Content-Length is dropped because the new body no longer matches it; nosniff keeps browsers from
// treating the text as another type.
void Response::Error(int code, std::string_view text) {
  status = code;
  SetHeader("Content-Type", "text/plain; charset=utf-8");
  SetHeader("X-Content-Type-Options", "nosniff");
  DelHeader("Content-Length");
  body = std::string(text) + "\n";
}

bool CrossOriginAllowed(const Request& request) {
  const std::string& method = request.Method();
  if (method == "GET" || method == "HEAD" || method == "OPTIONS") return true;
  if (request.HasHeader("Sec-Fetch-Site")) {
    std::string site = request.Header("Sec-Fetch-Site");
    return site == "same-origin" || site == "none";
  }
  if (!request.HasHeader("Origin")) return true;
  // The authority of "scheme://host[:port]" must equal Host exactly.
  std::string origin = request.Header("Origin");
  size_t scheme_end = origin.find("://");
  if (scheme_end == std::string::npos) return false;
  std::string_view authority = std::string_view(origin).substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // Userinfo in the authority is rejected outright.
  if (authority.find('@') != std::string_view::npos) return false;
  return !authority.empty() && authority == request.Host();
}

namespace {

bool IsTokenChar(char ch) {
  return std::isalnum(static_cast<unsigned char>(ch)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s)
    if (!IsTokenChar(ch)) return false;
  return true;
}

}  // namespace

// The media type must lower-case to exactly application/json. Each parameter after it must be
// token=token or token=quoted-string, so "application/json; charset=utf-8" passes and
// "application/json; charset" fails.
bool IsJsonContentType(std::string_view value) {
  size_t semi = value.find(';');
  std::string media = util::ToLowerAscii(util::TrimSpace(value.substr(0, semi)));
  size_t slash = media.find('/');
  if (slash == std::string::npos || !IsToken(media.substr(0, slash)) ||
      !IsToken(media.substr(slash + 1)) || media != "application/json")
    return false;
  std::string_view rest = semi == std::string_view::npos ? "" : value.substr(semi + 1);
  while (!util::TrimSpace(rest).empty()) {
    rest = util::TrimSpace(rest);
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos || !IsToken(util::TrimSpace(rest.substr(0, eq)))) return false;
    rest = util::TrimSpace(rest.substr(eq + 1));
    if (rest.starts_with('"')) {
      size_t i = 1;
      while (i < rest.size() && rest[i] != '"') i += rest[i] == '\\' ? 2 : 1;
      if (i >= rest.size()) return false;
      rest = rest.substr(i + 1);
    } else {
      size_t end = 0;
      while (end < rest.size() && IsTokenChar(rest[end])) ++end;
      if (end == 0) return false;
      rest = rest.substr(end);
    }
    rest = util::TrimSpace(rest);
    // A trailing ';' with nothing after it still passes, since the loop then sees only spaces.
    if (rest.empty()) break;
    if (rest.front() != ';') return false;
    rest.remove_prefix(1);
  }
  return true;
}

std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Fails when fewer than two characters follow '%', as in "%4".
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The decoded byte may be any value, NUL included, and it goes into the output unchecked.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace net
