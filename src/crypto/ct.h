// Constant-time helpers for code that handles secrets, and the marks that let
// valgrind check such code.
//
// Code that handles a secret must not branch on it nor use it to pick a memory
// address: either shows in the time an operation takes or in the cache lines
// it touches. Instead of `if (a == b) x = y;` it computes a mask, all ones when
// the condition holds and zero otherwise, and combines values with it:
// `x = Select(EqMask(a, b), y, x)`.
//
// The mask functions are plain arithmetic, so that loops over them still
// vectorise. Select and the byte functions pass the mask through ValueBarrier
// first, which hides from the optimiser that a mask can only be all ones or
// zero, so that it cannot turn the selection back into a branch.
//
// Checking. In a build with ULVANE_CT_VALGRIND defined, ULVANE_CT_SECRET marks
// memory as undefined for valgrind's memcheck. Memcheck then follows every
// value computed from it and reports each conditional jump and each memory
// address that depends on one. A value computed from secrets that is public by
// design (a public key, a ciphertext, a signature, whether a stored key is
// well-formed) is marked defined again with ULVANE_CT_DECLASSIFY or Declassify,
// with a comment that says why it may be public. In every other build both are
// no-ops.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#if defined(ULVANE_CT_VALGRIND)
#include <valgrind/memcheck.h>
#define ULVANE_CT_SECRET(ptr, len) ((void)VALGRIND_MAKE_MEM_UNDEFINED((ptr), (len)))
#define ULVANE_CT_DECLASSIFY(ptr, len) ((void)VALGRIND_MAKE_MEM_DEFINED((ptr), (len)))
#else
// Marks len bytes at ptr as secret.
#define ULVANE_CT_SECRET(ptr, len) ((void)(ptr), (void)(len))
// Marks len bytes at ptr as public again.
#define ULVANE_CT_DECLASSIFY(ptr, len) ((void)(ptr), (void)(len))
#endif

namespace crypto::ct {

template <class T>
concept Word = std::unsigned_integral<T> && !std::same_as<T, bool>;

// Returns x unchanged, opaque to the optimiser.
template <Word T>
[[gnu::always_inline]] inline T ValueBarrier(T x) {
  __asm__("" : "+r"(x));
  return x;
}

// All ones when the top bit of x is set, else zero.
template <Word T>
constexpr T MsbMask(T x) {
  return static_cast<T>(T{0} - static_cast<T>(x >> (sizeof(T) * 8 - 1)));
}

// All ones for bit = 1, zero for bit = 0 (bit must be 0 or 1).
template <Word T>
[[gnu::always_inline]] inline T MaskFromBit(T bit) {
  return static_cast<T>(T{0} - ValueBarrier(bit));
}

// All ones when x == 0, else zero.
template <Word T>
constexpr T IsZeroMask(T x) {
  // ~x & (x - 1) has its top bit set exactly when x is zero.
  return MsbMask(static_cast<T>(~x & static_cast<T>(x - 1)));
}

// All ones when a == b, else zero.
template <Word T>
constexpr T EqMask(T a, T b) {
  return IsZeroMask(static_cast<T>(a ^ b));
}

// All ones when a < b (unsigned), else zero.
template <Word T>
constexpr T LessThanMask(T a, T b) {
  // The borrow out of a - b: set when b has the top bit and a has not, or
  // when the top bits agree and a - b wraps around.
  return MsbMask(static_cast<T>((~a & b) | (~(a ^ b) & static_cast<T>(a - b))));
}

// All ones when a >= b (unsigned), else zero.
template <Word T>
constexpr T GreaterOrEqualMask(T a, T b) {
  return static_cast<T>(~LessThanMask(a, b));
}

// All ones when lo <= x <= hi, else zero.
template <Word T>
constexpr T InRangeMask(T x, T lo, T hi) {
  return static_cast<T>(GreaterOrEqualMask(x, lo) & GreaterOrEqualMask(hi, x));
}

// a where mask is all ones, b where it is zero.
template <Word T>
[[gnu::always_inline]] inline T Select(T mask, T a, T b) {
  mask = ValueBarrier(mask);
  return static_cast<T>((mask & a) | (~mask & b));
}

// Exchanges a and b where mask is all ones; leaves them where it is zero.
template <Word T>
[[gnu::always_inline]] inline void CondSwap(T mask, T& a, T& b) {
  const T t = static_cast<T>(ValueBarrier(mask) & (a ^ b));
  a ^= t;
  b ^= t;
}

// 0xFF when the n bytes at a and b are equal, else 0. The time depends on n
// only.
inline uint8_t EqualBytesMask(const uint8_t* a, const uint8_t* b, size_t n) {
  uint8_t diff = 0;
  for (size_t i = 0; i < n; ++i) diff = static_cast<uint8_t>(diff | (a[i] ^ b[i]));
  return IsZeroMask(ValueBarrier(diff));
}

// 0xFF when the n bytes at a are all zero, else 0. The time depends on n only.
inline uint8_t ZeroBytesMask(const uint8_t* a, size_t n) {
  uint8_t acc = 0;
  for (size_t i = 0; i < n; ++i) acc = static_cast<uint8_t>(acc | a[i]);
  return IsZeroMask(ValueBarrier(acc));
}

// out[i] = mask ? a[i] : b[i] for n bytes; out may be a or b.
inline void SelectBytes(uint8_t mask, const uint8_t* a, const uint8_t* b, uint8_t* out, size_t n) {
  mask = ValueBarrier(mask);
  for (size_t i = 0; i < n; ++i) {
    out[i] = static_cast<uint8_t>((mask & a[i]) | (~mask & b[i]));
  }
}

// Returns v, marked public. For a value computed from secrets that may be
// known to anyone (say why where it is used), typically the verdict of a
// check that decides a branch.
template <class T>
requires std::is_trivially_copyable_v<T>
[[nodiscard]] inline T Declassify(T v) {
  ULVANE_CT_DECLASSIFY(&v, sizeof v);
  return v;
}

}  // namespace crypto::ct
