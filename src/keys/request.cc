/*
 * Signs and checks HTTP requests with a mailbox's dual signature. SignRequest joins address,
 * server domain, method, target, Unix time, a random nonce and the body's SHA-256 into one text,
 * signs it under kRequestContext and stores the parts in headers. VerifyRequestHash rebuilds the
 * same text from those headers and the verifier's own domain, then checks it with Public::Verify.
 * ServerDomain turns a server URL into that domain: it extracts the host with UrlHostname and
 * lowers its case. Header lookup ignores ASCII case, and SetHeader replaces every earlier value of
 * a name.
 */
#include "keys/request.h"

#include <utf8proc.h>

#include <charconv>
#include <ctime>

#include "util/encoding.h"
#include "util/random.h"
#include "util/text.h"

namespace keys {
namespace {

bool EqualAsciiFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && util::ToLowerAscii(a) == util::ToLowerAscii(b);
}

bool IsLowerHex(std::string_view s, size_t size) {
  if (s.size() != size) return false;
  for (char c : s) {
    // Only lower-case digits pass, the form HexEncode gives for the nonce and body hash, so an
    // upper-case variant is refused.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Decimal text of a signed 64-bit number: an optional sign and digits.
bool ParseInt64(std::string_view s, int64_t& out) {
  // std::from_chars accepts a leading '-' but not '+', so '+' is stripped by hand and "+-5" is
  // refused. For example, "+42" gives 42. "42x" fails because the number must reach the end, and
  // an empty string fails in from_chars.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return false;
  }
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

bool ValidOptionalPort(std::string_view port) {
  // A lone ":" also passes, because the loop then sees no characters.
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// ASCII characters that may not stand unescaped in a host name.
bool BadHostChar(char c) {
  static constexpr std::string_view kBad = " #%/?@\\^`{|}";
  return kBad.find(c) != std::string_view::npos;
}

std::string LowerUnicode(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    util::Rune r = util::DecodeRune(s);
    if (r.code < 0) {
      out += s[0];
    } else {
      uint8_t encoded[4];
      auto n = utf8proc_encode_char(utf8proc_tolower(r.code), encoded);
      out.append(reinterpret_cast<char*>(encoded), static_cast<size_t>(n));
    }
    s.remove_prefix(r.size);
  }
  return out;
}

// The host name (no port, no brackets) of a URL, parsed the way the usual
// URL libraries do: scheme, then "//" and the authority.
util::Result<std::string> UrlHostname(std::string_view url) {
  auto fail = [&](std::string_view reason) {
    return util::Fail("parse " + util::Quote(url) + ": " + std::string(reason));
  };
  for (char c : url) {
    // Control characters are refused before any other parsing.
    if (static_cast<uint8_t>(c) < 0x20 || c == 0x7F) {
      return fail("net/url: invalid control character in URL");
    }
  }
  std::string_view rest = url.substr(0, url.find('#'));
  std::string_view scheme;
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool later = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (letter || (later && i > 0)) continue;
    if (c == ':') {
      // A URL such as ":foo" has a colon with no scheme before it.
      if (i == 0) return fail("missing protocol scheme");
      scheme = rest.substr(0, i);
      rest.remove_prefix(i + 1);
    }
    break;
  }
  rest = rest.substr(0, rest.find('?'));
  if (!rest.starts_with('/')) {
    // Without a scheme, a colon in the first segment is refused; for example, "1a:b" fails here.
    if (scheme.empty()) {
      std::string_view segment = rest.substr(0, rest.find('/'));
      if (segment.find(':') != std::string_view::npos) {
        return fail("first path segment in URL cannot contain colon");
      }
    }
    // For example, "mailto:x@y" has a scheme but no "//", so it has no host.
    return std::string();  // a relative path or an opaque URL: no host
  }
  if (scheme.empty() && rest.starts_with("///")) return std::string();
  if (!rest.starts_with("//")) return std::string();
  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find('/'));
  std::string_view host = authority;
  // Everything up to the last '@' is user information, so only what follows is the host.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    host = authority.substr(at + 1);
  }
  std::string_view name;
  if (host.starts_with('[')) {
    // A bracketed IPv6 literal keeps its colons inside the brackets; only text after ']' is
    // treated as the port.
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    if (!ValidOptionalPort(host.substr(close + 1))) {
      return fail("invalid port " + util::Quote(host.substr(close + 1)) + " after host");
    }
    name = host.substr(1, close - 1);
  } else {
    // The last colon separates the port. "host:" gives name "host" and port ":", which
    // ValidOptionalPort accepts.
    size_t colon = host.rfind(':');
    name = host.substr(0, colon);
    if (colon != std::string_view::npos && !ValidOptionalPort(host.substr(colon))) {
      return fail("invalid port " + util::Quote(host.substr(colon)) + " after host");
    }
  }
  for (char c : name) {
    if (BadHostChar(c)) {
      return fail("invalid character " + util::Quote(std::string_view(&c, 1)) + " in host name");
    }
  }
  // The name keeps its case here; ServerDomain lowers it.
  return std::string(name);
}

}  // namespace

std::string_view Request::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // The first match wins. After SetHeader there is at most one match for that name.
    if (EqualAsciiFold(key, name)) return value;
  }
  return {};
}

void Request::SetHeader(std::string_view name, std::string value) {
  // Every earlier header matching the name, in any ASCII case, is removed; the new one is appended
  // at the end.
  std::erase_if(headers, [&](const auto& h) { return EqualAsciiFold(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

util::Result<std::string> ServerDomain(std::string_view url) {
  auto host = UrlHostname(url);
  if (!host) return host;
  // A URL such as "/path" or "mailto:x@y" parses without error but has no host, so it is refused
  // here.
  if (host->empty()) return util::Fail("server URL has no host");
  // Lowering makes "Mail.Example.COM" and "mail.example.com" give the same domain, and so the same
  // signed text.
  return LowerUnicode(*host);
}

std::string RequestString(std::string_view address, std::string_view domain,
                          std::string_view method, std::string_view target, int64_t time,
                          std::string_view nonce, std::string_view body_hash) {
  // The text is eight lines joined by line feeds: context, address, domain, method, target, time,
  // nonce and body hash, with no final line feed.
  std::string out(kRequestContext);
  for (std::string_view field : {address, domain, method, target}) {
    out += '\n';
    out += field;
  }
  out += '\n';
  out += std::to_string(time);
  out += '\n';
  out += nonce;
  out += '\n';
  out += body_hash;
  return out;
}

util::Status SignRequest(const Secret& secret, Request& request, std::string_view address,
                         std::string_view domain, util::ByteView body) {
  // 16 random bytes give 32 lower-case hex digits, the nonce form VerifyRequestHash demands.
  std::string nonce = util::HexEncode(util::RandomBytes(16));
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  std::string hash = BodySHA256(body);
  std::string text =
      RequestString(address, domain, request.method, request.target, now, nonce, hash);
  auto sig = secret.Sign(kRequestContext, util::AsBytes(text));
  if (!sig) return util::Fail(sig.error());
  // Headers are set only after signing succeeds, so a failure leaves the request unchanged.
  request.SetHeader(kAddressHeader, std::string(address));
  request.SetHeader(kTimeHeader, std::to_string(now));
  request.SetHeader(kNonceHeader, std::move(nonce));
  request.SetHeader(kBodyHashHeader, std::move(hash));
  request.SetHeader(kSigMldsaHeader, util::Base64UrlEncode(sig->mldsa));
  request.SetHeader(kSigEd25519Header, util::Base64UrlEncode(sig->ed25519));
  return util::Ok();
}

util::Result<SignedStamp> VerifyRequestHash(const Public& key, const Request& request,
                                            std::string_view domain,
                                            std::string_view claimed_hash) {
  int64_t time = 0;
  // A missing time header reads as empty and fails to parse. Every refusal in this function is
  // ErrBadSignature.
  if (!ParseInt64(request.Header(kTimeHeader), time)) return util::Fail(ErrBadSignature);
  auto mldsa_sig = util::Base64UrlDecode(request.Header(kSigMldsaHeader));
  auto ed_sig = util::Base64UrlDecode(request.Header(kSigEd25519Header));
  if (!mldsa_sig || !ed_sig) return util::Fail(ErrBadSignature);
  std::string_view nonce = request.Header(kNonceHeader);
  // 32 and 64 are the hex lengths of the 16-byte nonce and of a SHA-256 digest.
  if (!IsLowerHex(nonce, 32) || !IsLowerHex(claimed_hash, 64)) return util::Fail(ErrBadSignature);
  // The address comes from the request, but the domain is the verifier's own, so a request signed
  // for another server does not verify.
  std::string text = RequestString(request.Header(kAddressHeader), domain, request.method,
                                   request.target, time, nonce, claimed_hash);
  if (auto st = key.Verify(kRequestContext, util::AsBytes(text), *mldsa_sig, *ed_sig); !st) {
    return util::Fail(ErrBadSignature);
  }
  // Time and nonce are not checked here for age or reuse; they are returned to the caller.
  return SignedStamp{time, std::string(nonce)};
}

util::Result<SignedStamp> VerifyRequest(const Public& key, const Request& request,
                                        std::string_view domain, util::ByteView body) {
  // Hashes the body and delegates; VerifyRequestHash accepts a hash computed elsewhere instead.
  return VerifyRequestHash(key, request, domain, BodySHA256(body));
}

}  // namespace keys
