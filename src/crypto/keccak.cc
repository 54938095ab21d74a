#include "crypto/keccak.h"

#include <cstring>

namespace crypto {
namespace {

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

inline uint64_t Rotl(uint64_t x, int n) { return n == 0 ? x : (x << n) | (x >> (64 - n)); }

inline uint8_t GetByte(const std::array<uint64_t, 25>& s, size_t i) {
  return static_cast<uint8_t>(s[i / 8] >> (8 * (i % 8)));
}
inline void XorByte(std::array<uint64_t, 25>& s, size_t i, uint8_t b) {
  s[i / 8] ^= static_cast<uint64_t>(b) << (8 * (i % 8));
}

}  // namespace

void KeccakF1600(std::array<uint64_t, 25>& a) {
  for (int round = 0; round < 24; ++round) {
    // θ
    uint64_t c[5];
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
    for (int x = 0; x < 5; ++x) {
      uint64_t d = c[(x + 4) % 5] ^ Rotl(c[(x + 1) % 5], 1);
      for (int y = 0; y < 25; y += 5) a[y + x] ^= d;
    }
    // ρ and π
    uint64_t b[25];
    static constexpr int kRho[25] = {0,  1,  62, 28, 27, 36, 44, 6,  55, 20, 3,  10, 43,
                                     25, 39, 41, 45, 15, 21, 8,  18, 2,  61, 56, 14};
    for (int x = 0; x < 5; ++x)
      for (int y = 0; y < 5; ++y) b[y + 5 * ((2 * x + 3 * y) % 5)] = Rotl(a[x + 5 * y], kRho[x + 5 * y]);
    // χ
    for (int y = 0; y < 25; y += 5)
      for (int x = 0; x < 5; ++x) a[y + x] = b[y + x] ^ (~b[y + (x + 1) % 5] & b[y + (x + 2) % 5]);
    // ι
    a[0] ^= kRoundConstants[round];
  }
}

Keccak::~Keccak() { util::Wipe(state_.data(), sizeof state_); }

void Keccak::Absorb(util::ByteView in) {
  size_t i = 0;
  // Whole lanes when aligned, bytes otherwise.
  while (i < in.size()) {
    if (pos_ % 8 == 0 && in.size() - i >= 8 && rate_ - pos_ >= 8) {
      uint64_t lane;
      std::memcpy(&lane, in.data() + i, 8);  // little-endian host
      state_[pos_ / 8] ^= lane;
      pos_ += 8;
      i += 8;
    } else {
      XorByte(state_, pos_++, in[i++]);
    }
    if (pos_ == rate_) {
      KeccakF1600(state_);
      pos_ = 0;
    }
  }
}

void Keccak::Finish() {
  XorByte(state_, pos_, suffix_);
  XorByte(state_, rate_ - 1, 0x80);
  KeccakF1600(state_);
  pos_ = 0;
  squeezing_ = true;
}

void Keccak::Squeeze(std::span<uint8_t> out) {
  if (!squeezing_) Finish();
  size_t i = 0;
  while (i < out.size()) {
    if (pos_ == rate_) {
      KeccakF1600(state_);
      pos_ = 0;
    }
    if (pos_ % 8 == 0 && out.size() - i >= 8 && rate_ - pos_ >= 8) {
      std::memcpy(out.data() + i, &state_[pos_ / 8], 8);
      pos_ += 8;
      i += 8;
    } else {
      out[i++] = GetByte(state_, pos_++);
    }
  }
}

std::array<uint8_t, 32> Sha3_256(util::ByteView in) {
  Keccak k = Keccak::Sha3_256();
  k.Absorb(in);
  std::array<uint8_t, 32> out;
  k.Squeeze(out);
  return out;
}

std::array<uint8_t, 64> Sha3_512(util::ByteView in) {
  Keccak k = Keccak::Sha3_512();
  k.Absorb(in);
  std::array<uint8_t, 64> out;
  k.Squeeze(out);
  return out;
}

void Shake128(util::ByteView in, std::span<uint8_t> out) {
  Keccak k = Keccak::Shake128();
  k.Absorb(in);
  k.Squeeze(out);
}

void Shake256(util::ByteView in, std::span<uint8_t> out) {
  Keccak k = Keccak::Shake256();
  k.Absorb(in);
  k.Squeeze(out);
}

}  // namespace crypto
