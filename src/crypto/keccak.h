// Keccak-f[1600] and the FIPS 202 functions built on it: SHA3-256, SHA3-512,
// SHAKE128 and SHAKE256, with incremental absorbing and squeezing. The state
// is wiped on destruction, since it often holds secrets.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "util/bytes.h"

namespace crypto {

class Keccak {
 public:
  static Keccak Sha3256() { return Keccak(136, 0x06); }
  static Keccak Sha3512() { return Keccak(72, 0x06); }
  static Keccak Shake128() { return Keccak(168, 0x1F); }
  static Keccak Shake256() { return Keccak(136, 0x1F); }

  Keccak(const Keccak&) = default;
  Keccak& operator=(const Keccak&) = default;
  ~Keccak();

  // Absorb may be called any number of times before the first Squeeze.
  void Absorb(util::ByteView in);
  // The first call pads and finishes absorbing; later calls continue the
  // output stream where the previous one stopped.
  void Squeeze(std::span<uint8_t> out);

  size_t Rate() const { return rate_; }

 private:
  Keccak(size_t rate, uint8_t suffix) : rate_(rate), suffix_(suffix) {}
  void Finish();

  std::array<uint64_t, 25> state_{};
  size_t rate_;
  uint8_t suffix_;
  size_t pos_ = 0;  // byte position inside the current block
  bool squeezing_ = false;
};

// Four instances of SHAKE128 or SHAKE256 run side by side, for the many
// independent streams that ML-KEM and ML-DSA expand from one seed (matrix
// entries, secret and mask polynomials). With AVX2 one permutation advances
// all four; otherwise each is permuted in turn. The four inputs have one
// length and are absorbed at once; output comes in whole blocks. The states
// are wiped on destruction.
class KeccakX4 {
 public:
  static KeccakX4 Shake128() { return KeccakX4(168); }
  static KeccakX4 Shake256() { return KeccakX4(136); }

  KeccakX4(const KeccakX4&) = default;
  KeccakX4& operator=(const KeccakX4&) = default;
  ~KeccakX4();

  // Absorbs in[k] into instance k and pads; all four have in[0]'s length.
  // Called once, before any squeeze.
  void Absorb(const std::array<const uint8_t*, 4>& in, size_t length);
  // Writes the next blocks · Rate() bytes of stream k to out[k].
  void SqueezeBlocks(const std::array<uint8_t*, 4>& out, size_t blocks);

  size_t Rate() const { return rate_; }

 private:
  explicit KeccakX4(size_t rate) : rate_(rate) {}

  // Word 4·i + k is lane i of instance k.
  alignas(32) uint64_t states_[25 * 4] = {};
  size_t rate_;
};

// The permutation itself, exposed for batch users.
void KeccakF1600(std::array<uint64_t, 25>& a);

// Four permutations, of states stored as in KeccakX4.
void KeccakF1600x4(uint64_t* states);

std::array<uint8_t, 32> Sha3256(util::ByteView in);
std::array<uint8_t, 64> Sha3512(util::ByteView in);
void Shake128(util::ByteView in, std::span<uint8_t> out);
void Shake256(util::ByteView in, std::span<uint8_t> out);

}  // namespace crypto
