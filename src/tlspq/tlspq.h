// The hybrid TLS 1.3 key exchange X25519MLKEM768 (group 0x11EC) for OpenSSL.
//
// OpenSSL 3.0 lacks the group, so a small provider compiled into the program
// adds it to OpenSSL's default library context, beside the default provider.
// When the linked OpenSSL already knows the group (3.5 and later), its own is
// used and ours is not loaded.
//
// Wire forms (ML-KEM first, then X25519):
//   client share  ML-KEM-768 encapsulation key || X25519 public key   1216 bytes
//   server share  ML-KEM-768 ciphertext        || X25519 public key   1120 bytes
//   secret        ML-KEM-768 shared secret     || X25519 shared secret  64 bytes
// Shares of any other length, an encapsulation key that fails the ML-KEM check
// and an X25519 share giving the all-zero secret make the handshake fail.
#pragma once

#include <cstdint>
#include <string_view>

#include "util/error.h"

namespace tlspq {

inline constexpr std::string_view kGroupName = "X25519MLKEM768";
inline constexpr uint16_t kGroupId = 0x11EC;
inline constexpr size_t kClientShareSize = 1216;
inline constexpr size_t kServerShareSize = 1120;
inline constexpr size_t kSecretSize = 64;

// Makes the group available to every SSL_CTX created afterwards in the default
// library context. Call once at start, before any SSL_CTX or curl handle is
// made; later calls return the first call's result. Thread-safe.
util::Status Register();

// Whether our provider was loaded (false when OpenSSL had the group itself or
// Register has not run or failed).
bool UsingOwnProvider();

}  // namespace tlspq
