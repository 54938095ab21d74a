// The age reader: any file, opened with the hybrid and the X25519 identity of
// the public test vectors (the seeds are those vectors' files, so that
// mutations reach past the header MAC into the payload). The streaming reader
// must agree with whole-file decryption, and report the end only of a file
// that decrypts whole.
#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "check.h"
#include "crypto/age.h"

namespace {

using fuzz::Check;
namespace age = crypto::age;

struct Identities {
  age::HybridIdentity hybrid;
  age::X25519Identity x25519;
};

const Identities& Keys() {
  static const Identities* keys = [] {
    auto hybrid = age::HybridIdentity::Parse(
        "AGE-SECRET-KEY-PQ-1HZLGZUPT4ETPKDEV8HSGFDCYZ4E522W0A7PU2LHT8EH9W6YLNC3SW78XKG");
    auto x25519 = age::X25519Identity::Parse(
        "AGE-SECRET-KEY-1EGTZVFFV20835NWYV6270LXYVK2VKNX2MMDKWYKLMGR48UAWX40Q2P2LM0");
    Check(hybrid.has_value() && x25519.has_value(), "the vector identities do not parse");
    return new Identities{std::move(*hybrid), std::move(*x25519)};
  }();
  return *keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  util::ByteView file(data, size);
  const Identities& keys = Keys();
  (void)age::ParseHeader(file);

  const age::Identity* order[] = {&keys.x25519, &keys.hybrid};
  auto decryptor = age::Decryptor::Open(file, order);
  if (!decryptor) return 0;

  // Reads of varying sizes, smaller and larger than a 64 KiB chunk, so that
  // opened chunks are split and buffered.
  static constexpr std::array<size_t, 5> kReads = {1, 4097, 65535, 65537, 200000};
  std::vector<uint8_t> streamed, buffer(kReads.back());
  bool ended = false;
  for (size_t i = 0; streamed.size() <= (size_t{16} << 20); ++i) {
    auto n = decryptor->Read(std::span(buffer).first(kReads[i % kReads.size()]));
    if (!n) {
      Check(!decryptor->Read(std::span(buffer).first(1)).has_value(),
            "a read succeeds after a failed one");
      break;
    }
    if (*n == 0) {
      ended = true;
      break;
    }
    streamed.insert(streamed.end(), buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(*n));
  }

  auto with_x25519 = age::Decrypt(file, keys.x25519);
  auto with_hybrid = age::Decrypt(file, keys.hybrid);
  const auto& whole = with_x25519 ? with_x25519 : with_hybrid;
  if (ended) {
    Check(whole.has_value(), "the stream ended where whole decryption fails");
    Check(*whole == streamed, "the stream and whole decryption differ");
  } else {
    Check(!whole.has_value(), "the stream failed where whole decryption succeeds");
  }
  return 0;
}
