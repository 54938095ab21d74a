// Test mailboxes, signed requests and the answers of the mail API, shared by
// the server's in-process tests and the end-to-end tests of `ulvane serve`.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/messages.h"
#include "keys/keys.h"
#include "keys/request.h"
#include "net/http.h"
#include "support/must.h"
#include "util/encoding.h"
#include "util/error.h"
#include "util/random.h"

namespace testing_support {

struct Box {
  std::string address;
  keys::Secret secret;
};

struct Answer {
  int status = 0;
  std::string body;
  net::Headers headers;
  std::string Header(std::string_view name) const {
    auto it = headers.find(std::string(name));
    return it == headers.end() ? std::string() : it->second;
  }
  // The error code of a JSON error answer.
  std::string Code() const {
    api::Error e;
    return api::FromJSON(body, &e) ? e.error : std::string();
  }
};

// How a test bends a signed request: the time it is signed for, the domain,
// the body the signature covers when it differs from the one sent, and
// header changes after signing.
struct Signing {
  std::optional<int64_t> time;
  std::optional<std::string> domain;
  std::optional<std::string> signed_body;
  std::map<std::string, std::string> headers;
};

// The six signature headers of a request by box over body, for the domain and
// time given unless signing names its own, then signing's header changes.
inline std::vector<std::pair<std::string, std::string>> SignedHeaders(
    const Box& box, std::string_view domain, int64_t now, const std::string& method,
    const std::string& target, const std::string& body, const Signing& signing = {}) {
  std::string hash = keys::BodySHA256(util::AsBytes(signing.signed_body.value_or(body)));
  std::string nonce = util::HexEncode(util::RandomBytes(16));
  int64_t time = signing.time.value_or(now);
  std::string text = keys::RequestString(box.address, signing.domain.value_or(std::string(domain)),
                                         method, target, time, nonce, hash);
  auto sig = Must(box.secret.Sign(keys::kRequestContext, util::AsBytes(text)));
  keys::Request view;
  view.SetHeader(keys::kAddressHeader, box.address);
  view.SetHeader(keys::kTimeHeader, std::to_string(time));
  view.SetHeader(keys::kNonceHeader, nonce);
  view.SetHeader(keys::kBodyHashHeader, hash);
  view.SetHeader(keys::kSigMldsaHeader, util::Base64UrlEncode(sig.mldsa));
  view.SetHeader(keys::kSigEd25519Header, util::Base64UrlEncode(sig.ed25519));
  for (const auto& [name, value] : signing.headers) view.SetHeader(name, value);
  return view.headers;
}

}  // namespace testing_support
