/*
 * Implements Keccak-f[1600] and the sponges built on it. The single permutation runs unrolled
 * rounds that alternate between two local buffers. Keccak absorbs incrementally, pads lazily on
 * the first Squeeze and then streams output. RunSponges feeds a queue of independent jobs through
 * four interleaved states, so one four-way permutation advances several jobs at once. Scratch
 * copies and states are wiped after use because they may hold seed material.
 */
#include "crypto/keccak.h"

#include <algorithm>
#include <cstring>

#include "crypto/avx2.h"
#include "crypto/keccak_rounds.h"
#include "util/cpu.h"

namespace crypto {
namespace {

template <int n>
inline uint64_t Rotl(uint64_t x) {
  // Shifting a 64-bit value by 64 is undefined, so n must be in 1..63. The ρ offset of lane 0 is
  // 0, so lane 0 is never passed here.
  static_assert(n > 0 && n < 64);
  return (x << n) | (x >> (64 - n));
}

// χ on one plane of five lanes, written to out[0..4].
inline void Chi(uint64_t* out, uint64_t b0, uint64_t b1, uint64_t b2, uint64_t b3, uint64_t b4) {
  out[0] = b0 ^ (~b1 & b2);
  out[1] = b1 ^ (~b2 & b3);
  out[2] = b2 ^ (~b3 & b4);
  out[3] = b3 ^ (~b4 & b0);
  out[4] = b4 ^ (~b0 & b1);
}

// One round from a into e (lane index x + 5y). θ, then ρ and π gathered per
// output plane: plane y of the result takes lane ((x + 3y) mod 5, x) of the
// input for x = 0..4, each rotated by its ρ offset; then χ and ι.
[[gnu::always_inline]] inline void Round(const uint64_t* a, uint64_t* e, uint64_t rc) {
  const uint64_t c0 = a[0] ^ a[5] ^ a[10] ^ a[15] ^ a[20];
  const uint64_t c1 = a[1] ^ a[6] ^ a[11] ^ a[16] ^ a[21];
  const uint64_t c2 = a[2] ^ a[7] ^ a[12] ^ a[17] ^ a[22];
  const uint64_t c3 = a[3] ^ a[8] ^ a[13] ^ a[18] ^ a[23];
  const uint64_t c4 = a[4] ^ a[9] ^ a[14] ^ a[19] ^ a[24];
  const uint64_t d0 = c4 ^ Rotl<1>(c1);
  const uint64_t d1 = c0 ^ Rotl<1>(c2);
  const uint64_t d2 = c1 ^ Rotl<1>(c3);
  const uint64_t d3 = c2 ^ Rotl<1>(c4);
  const uint64_t d4 = c3 ^ Rotl<1>(c0);
  Chi(e, a[0] ^ d0, Rotl<44>(a[6] ^ d1), Rotl<43>(a[12] ^ d2), Rotl<21>(a[18] ^ d3),
      Rotl<14>(a[24] ^ d4));
  // ι touches only lane 0, after χ has produced plane 0.
  e[0] ^= rc;
  Chi(e + 5, Rotl<28>(a[3] ^ d3), Rotl<20>(a[9] ^ d4), Rotl<3>(a[10] ^ d0), Rotl<45>(a[16] ^ d1),
      Rotl<61>(a[22] ^ d2));
  Chi(e + 10, Rotl<1>(a[1] ^ d1), Rotl<6>(a[7] ^ d2), Rotl<25>(a[13] ^ d3), Rotl<8>(a[19] ^ d4),
      Rotl<18>(a[20] ^ d0));
  Chi(e + 15, Rotl<27>(a[4] ^ d4), Rotl<36>(a[5] ^ d0), Rotl<10>(a[11] ^ d1), Rotl<15>(a[17] ^ d2),
      Rotl<56>(a[23] ^ d3));
  Chi(e + 20, Rotl<62>(a[2] ^ d2), Rotl<55>(a[8] ^ d3), Rotl<39>(a[14] ^ d4), Rotl<41>(a[15] ^ d0),
      Rotl<2>(a[21] ^ d1));
}

inline uint8_t GetByte(const std::array<uint64_t, 25>& s, size_t i) {
  // Lanes are little-endian, so byte i is byte i % 8 of lane i / 8; for example, i = 10 is byte 2
  // of lane 1.
  return static_cast<uint8_t>(s[i / 8] >> (8 * (i % 8)));
}
inline void XorByte(std::array<uint64_t, 25>& s, size_t i, uint8_t b) {
  s[i / 8] ^= static_cast<uint64_t>(b) << (8 * (i % 8));
}

}  // namespace

void KeccakF1600(std::array<uint64_t, 25>& s) {
  uint64_t a[25];
  uint64_t e[25];
  std::memcpy(a, s.data(), sizeof a);
  // The 24 rounds run in pairs, a to e then e to a, so the result ends in a without a copy after
  // each round.
  for (int round = 0; round < 24; round += 2) {
    Round(a, e, kKeccakRoundConstants[round]);
    Round(e, a, kKeccakRoundConstants[round + 1]);
  }
  std::memcpy(s.data(), a, sizeof a);
}

void KeccakF1600x4(uint64_t* states) {
  if (util::cpu::UseAvx2()) return avx2::KeccakF1600x4(states);
  std::array<uint64_t, 25> s;
  for (int k = 0; k < 4; ++k) {
    // State k is gathered from every fourth word (4·i + k), permuted, and scattered back; s is
    // wiped because it holds the last state.
    for (int i = 0; i < 25; ++i) s[i] = states[4 * i + k];
    KeccakF1600(s);
    for (int i = 0; i < 25; ++i) states[4 * i + k] = s[i];
  }
  util::Wipe(s.data(), sizeof s);
}

namespace {

// Permutes the states of the lanes set in active (bits 0-3): four at once
// with AVX2 when two or more are active, else one at a time.
void PermuteLanes(uint64_t* states, unsigned active) {
  // active & (active - 1) clears the lowest set bit, so it is nonzero only when two or more lanes
  // are active. For example, 0b0100 goes one at a time, while 0b0101 takes the four-way path. That
  // path also permutes idle lanes, which is harmless because start zeroes a lane before it is
  // reused.
  if (util::cpu::UseAvx2() && (active & (active - 1)) != 0) return avx2::KeccakF1600x4(states);
  std::array<uint64_t, 25> s;
  for (int k = 0; k < 4; ++k) {
    if (((active >> k) & 1) == 0) continue;
    for (int i = 0; i < 25; ++i) s[i] = states[4 * i + k];
    KeccakF1600(s);
    for (int i = 0; i < 25; ++i) states[4 * i + k] = s[i];
  }
  util::Wipe(s.data(), sizeof s);
}

// Copies n bytes from offset pos of prefix ‖ in.
void CopyInput(const SpongeJob& job, size_t pos, size_t n, uint8_t* out) {
  // For example, with a 34-byte prefix, pos 0 and n 168, 34 bytes come from prefix and 134 from
  // in[0]. The next call at pos 168 copies from in[134].
  const size_t from_prefix = pos < job.prefix.size() ? std::min(n, job.prefix.size() - pos) : 0;
  if (from_prefix != 0) std::memcpy(out, job.prefix.data() + pos, from_prefix);
  if (n != from_prefix) {
    std::memcpy(out + from_prefix, job.in.data() + (pos + from_prefix - job.prefix.size()),
                n - from_prefix);
  }
}

}  // namespace

void RunSponges(std::span<const SpongeJob> jobs) {
  // in_pos and out_pos count bytes of prefix ‖ in absorbed and of out squeezed; absorbed is set
  // once the padded final block is in the state.
  struct Lane {
    const SpongeJob* job = nullptr;
    size_t in_pos = 0;
    size_t out_pos = 0;
    bool absorbed = false;
  };
  alignas(32) uint64_t states[25 * 4];
  uint8_t block[168];
  Lane lanes[4];
  size_t next = 0;
  // Zeroes lane k's interleaved state and takes the next job; a lane left with a null job is idle.
  auto start = [&](int k) {
    for (int i = 0; i < 25; ++i) states[4 * i + k] = 0;
    lanes[k] = Lane{};
    if (next < jobs.size()) lanes[k].job = &jobs[next++];
  };
  for (int k = 0; k < 4; ++k) start(k);
  // Each pass absorbs one block into every lane still absorbing, permutes, then squeezes one block
  // from every lane done absorbing, so a long output costs one permutation per rate bytes.
  for (;;) {
    unsigned active = 0;
    for (int k = 0; k < 4; ++k) {
      Lane& lane = lanes[k];
      if (lane.job == nullptr) continue;
      active |= 1u << k;
      if (lane.absorbed) continue;
      // The next block of input, or the last one with its padding.
      const SpongeJob& job = *lane.job;
      const size_t length = job.prefix.size() + job.in.size();
      // An input of exactly rate bytes gives n = rate with no padding. The next pass then has n =
      // 0 and absorbs a padding-only block, which also happens at once for empty input.
      const size_t n = std::min(job.rate, length - lane.in_pos);
      // A whole block inside in is read in place; others are gathered and
      // padded in block.
      const uint8_t* from = block;
      // A full block that lies wholly inside in is read in place; a block that straddles prefix
      // and in, or a partial one, is copied into block first.
      if (n == job.rate && lane.in_pos >= job.prefix.size()) {
        from = job.in.data() + (lane.in_pos - job.prefix.size());
      } else {
        std::memset(block, 0, job.rate);
        CopyInput(job, lane.in_pos, n, block);
        if (n < job.rate) {
          // When n = rate - 1, the suffix and 0x80 land in the same byte and combine by XOR, for
          // example 0x06 and 0x80 into 0x86.
          block[n] ^= job.suffix;
          block[job.rate - 1] ^= 0x80;
          lane.absorbed = true;
        }
      }
      lane.in_pos += n;
      for (size_t i = 0; i < job.rate / 8; ++i) {
        uint64_t word;
        std::memcpy(&word, from + 8 * i, 8);
        states[4 * i + k] ^= word;
      }
    }
    // The loop ends only when no lane holds a job, that is, when the queue is empty and every job
    // has filled its output.
    if (active == 0) break;
    PermuteLanes(states, active);
    for (int k = 0; k < 4; ++k) {
      Lane& lane = lanes[k];
      if (lane.job == nullptr || !lane.absorbed) continue;
      const SpongeJob& job = *lane.job;
      const size_t n = std::min(job.rate, job.out.size() - lane.out_pos);
      uint8_t* to = job.out.data() + lane.out_pos;
      size_t i = 0;
      // Whole eight-byte lanes are copied first, then the tail of the next lane. For example, n =
      // 33 copies lanes 0 to 3 and one byte of lane 4.
      for (; 8 * i + 8 <= n; ++i) std::memcpy(to + 8 * i, &states[4 * i + k], 8);
      if (8 * i < n) std::memcpy(to + 8 * i, &states[4 * i + k], n - 8 * i);
      lane.out_pos += n;
      // A finished lane restarts with the next job in this same pass, so that job's first block is
      // absorbed in the next pass.
      if (lane.out_pos == job.out.size()) start(k);
    }
  }
  util::Wipe(states, sizeof states);
  util::Wipe(block, sizeof block);
}

Keccak::~Keccak() { util::Wipe(state_.data(), sizeof state_); }

void Keccak::Absorb(util::ByteView in) {
  size_t i = 0;
  // Whole lanes when aligned (the host is little-endian, like the lanes),
  // bytes otherwise.
  while (i < in.size()) {
    // Takes the whole-lane path only when pos_ is lane-aligned, at least eight input bytes remain
    // and the block has room for them; otherwise it goes byte by byte.
    if (pos_ % 8 == 0 && in.size() - i >= 8 && rate_ - pos_ >= 8) {
      uint64_t lane;
      std::memcpy(&lane, in.data() + i, 8);
      state_[pos_ / 8] ^= lane;
      pos_ += 8;
      i += 8;
    } else {
      XorByte(state_, pos_++, in[i++]);
    }
    // The block is permuted as soon as it fills, so pos_ stays below rate_ between calls, which
    // Finish needs to place the suffix inside the block.
    if (pos_ == rate_) {
      KeccakF1600(state_);
      pos_ = 0;
    }
  }
}

void Keccak::Finish() {
  // The suffix goes at the first free byte and 0x80 at the last byte of the block; when pos_ =
  // rate_ - 1 both XOR into one byte.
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
    // The permutation for the next block runs only when more output is asked for, so a call ending
    // exactly at a block boundary leaves the stream to continue correctly in the next call.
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

std::array<uint8_t, 32> Sha3256(util::ByteView in) {
  Keccak k = Keccak::Sha3256();
  k.Absorb(in);
  std::array<uint8_t, 32> out;
  k.Squeeze(out);
  return out;
}

std::array<uint8_t, 64> Sha3512(util::ByteView in) {
  Keccak k = Keccak::Sha3512();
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
