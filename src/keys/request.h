// Signed HTTP requests. A client signs every API call with both keys of its
// mailbox over a string that binds the sender, the server, the method, the
// request target, the time, a fresh nonce and the body's hash; the server
// checks that signature before it reads the body. The request is seen through
// Request, a small view of our own, so that this module needs no HTTP toolkit:
// the client and the server copy their requests' method, target and headers
// into it and the headers back out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keys/keys.h"
#include "util/bytes.h"
#include "util/error.h"

namespace keys {

// The header names SignRequest sets.
inline constexpr std::string_view kAddressHeader = "Ulvane-Address";
inline constexpr std::string_view kTimeHeader = "Ulvane-Time";
inline constexpr std::string_view kNonceHeader = "Ulvane-Nonce";
inline constexpr std::string_view kBodyHashHeader = "Ulvane-Body-Sha256";
inline constexpr std::string_view kSigMldsaHeader = "Ulvane-Sig-Mldsa";
inline constexpr std::string_view kSigEd25519Header = "Ulvane-Sig-Ed25519";

struct Request {
  std::string method;  // as sent, e.g. "POST"
  std::string target;  // as on the request line: escaped path, and "?" raw query when present
  std::vector<std::pair<std::string, std::string>> headers;

  // The first value of the header named name (compared without regard to
  // case); empty when there is none.
  std::string_view Header(std::string_view name) const;
  // Removes every value of name and adds value.
  void SetHeader(std::string_view name, std::string value);
};

// What VerifyRequestHash vouches for; the caller still checks the time
// window, that the nonce is new, and the body against the claimed hash.
struct SignedStamp {
  int64_t time = 0;
  std::string nonce;
};

// The lower-case host name of a server's base URL, without port or IPv6
// brackets. A URL that does not parse gives its parse error; one without a
// host gives "server URL has no host".
util::Result<std::string> ServerDomain(std::string_view url);

// Sets the six Ulvane-* headers on request: address, the current time, a
// fresh nonce, the hash of body (exactly the bytes the request will carry)
// and the signature pair over the string to sign. On failure no header is set.
util::Status SignRequest(const Secret& secret, Request& request, std::string_view address,
                         std::string_view domain, util::ByteView body);

// Checks the signature headers of a received request against the server's
// own domain and the claimed body hash (the Ulvane-Body-Sha256 value), before
// the body is read. Every failure is ErrBadSignature.
util::Result<SignedStamp> VerifyRequestHash(const Public& key, const Request& request,
                                            std::string_view domain, std::string_view claimed_hash);

// VerifyRequestHash with the hash of body.
util::Result<SignedStamp> VerifyRequest(const Public& key, const Request& request,
                                        std::string_view domain, util::ByteView body);

// The string to sign: eight fields joined by line feeds, no line feed at the
// end: "ulvane-request-v1", address, domain, method, target, time, nonce,
// body hash.
std::string RequestString(std::string_view address, std::string_view domain,
                          std::string_view method, std::string_view target, int64_t time,
                          std::string_view nonce, std::string_view body_hash);

}  // namespace keys
