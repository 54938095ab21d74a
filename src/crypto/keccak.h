// Keccak-f[1600] and the FIPS 202 functions built on it: SHA3-256, SHA3-512,
// SHAKE128 and SHAKE256, with incremental absorbing and squeezing, and batches
// of whole computations run four at a time. States are wiped when done, since
// they often hold secrets.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "util/bytes.h"
#include "util/check.h"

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

// One whole sponge computation for RunSponges: absorbs prefix ‖ in, pads,
// and squeezes out.size() bytes.
struct SpongeJob {
  static SpongeJob Sha3256(util::ByteView prefix, util::ByteView in, std::span<uint8_t, 32> out) {
    return {136, 0x06, prefix, in, out};
  }
  static SpongeJob Shake128(util::ByteView prefix, util::ByteView in, std::span<uint8_t> out) {
    return {168, 0x1F, prefix, in, out};
  }
  static SpongeJob Shake256(util::ByteView prefix, util::ByteView in, std::span<uint8_t> out) {
    return {136, 0x1F, prefix, in, out};
  }

  size_t rate;
  uint8_t suffix;  // the domain bits and the first padding bit
  util::ByteView prefix;
  util::ByteView in;
  std::span<uint8_t> out;
};

// Runs independent sponge computations four at a time, for the many streams
// that ML-KEM and ML-DSA expand from seeds (matrix entries, secret, noise and
// mask polynomials) and the hashes beside them. With AVX2 one permutation
// advances four of them; a computation left alone, or every one on the
// portable path, is permuted on its own. A lane whose job ends takes the next
// one, so jobs of different lengths and functions share the lanes. Outputs
// must not overlap inputs. The time taken depends on the jobs' lengths only.
void RunSponges(std::span<const SpongeJob> jobs);

// Up to N jobs gathered for RunSponges.
template <size_t N>
class SpongeBatch {
 public:
  void Add(const SpongeJob& job) {
    ULVANE_CHECK(size_ < N, "sponge batch full");
    jobs_[size_++] = job;
  }
  void Run() const { RunSponges({jobs_.data(), size_}); }

 private:
  std::array<SpongeJob, N> jobs_;
  size_t size_ = 0;
};

// The permutation itself, exposed for batch users.
void KeccakF1600(std::array<uint64_t, 25>& a);

// Four permutations, of states stored interleaved: word 4·i + k is lane i of
// state k.
void KeccakF1600x4(uint64_t* states);

std::array<uint8_t, 32> Sha3256(util::ByteView in);
std::array<uint8_t, 64> Sha3512(util::ByteView in);
void Shake128(util::ByteView in, std::span<uint8_t> out);
void Shake256(util::ByteView in, std::span<uint8_t> out);

}  // namespace crypto
