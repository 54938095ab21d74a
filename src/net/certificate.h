// A TLS certificate chain with its private key, ready to serve.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/openssl.h"

namespace net {

class Certificate {
 public:
  // The chain in PEM (leaf first, then intermediates) and its private key in
  // PEM. Fails when either does not parse or the key does not match the leaf.
  static util::Result<std::shared_ptr<const Certificate>> FromPem(std::string_view chain_pem,
                                                                  std::string_view key_pem);
  static util::Result<std::shared_ptr<const Certificate>> Load(const std::string& chain_path,
                                                               const std::string& key_path);
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  // The leaf's "not after" time in Unix seconds.
  int64_t NotAfter() const { return not_after_; }

  X509* Leaf() const { return leaf_.get(); }
  STACK_OF(X509) * Intermediates() const { return chain_.get(); }
  EVP_PKEY* Key() const { return key_.get(); }

 private:
  Certificate() = default;
  util::UniquePtr<X509> leaf_;
  util::UniquePtr<STACK_OF(X509)> chain_;
  util::UniquePtr<EVP_PKEY> key_;
  int64_t not_after_ = 0;
};

}  // namespace net
