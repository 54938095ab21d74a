// The X.509 pieces of ACME: the certificate request sent to finalize an
// order, and the self-signed validation certificate of TLS-ALPN-01.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "acme/key.h"
#include "net/certificate.h"
#include "util/error.h"

namespace acme {

// A DER certificate request for the one DNS name (in the subject's common
// name and the subjectAltName), signed by the certificate's key.
util::Result<std::string> CertificateRequest(const Key& key, std::string_view domain);

// The key authorization of a challenge: token "." account thumbprint.
std::string KeyAuthorization(std::string_view token, const Key& account);

// The TLS-ALPN-01 validation certificate (RFC 8737): self-signed for the one
// DNS name, with the critical acmeIdentifier extension
// (1.3.6.1.5.5.7.1.31) holding the SHA-256 of the key authorization, on a
// fresh key of its own.
util::Result<std::shared_ptr<const net::Certificate>> ValidationCertificate(
    std::string_view domain, std::string_view key_authorization);

}  // namespace acme
