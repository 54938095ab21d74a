#include "util/encoding.h"

#include <array>
#include <cstring>

#include "util/cpu.h"
#include "util/encoding_avx2.h"

namespace util {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

using DecodeTable = std::array<int8_t, 256>;

constexpr DecodeTable MakeTable(const char* alphabet) {
  DecodeTable t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr DecodeTable kStdTable = MakeTable(kStd);
constexpr DecodeTable kUrlTable = MakeTable(kUrl);

size_t EncodedLength(size_t n, bool pad) {
  size_t rest = n % 3;
  return n / 3 * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1);
}

// Every 12-bit group as its two characters: three bytes become four
// characters with two lookups.
using PairTable = std::array<std::array<char, 2>, 4096>;
constexpr PairTable MakePairs(const char* alphabet) {
  PairTable t{};
  for (int i = 0; i < 4096; ++i) t[i] = {alphabet[i >> 6], alphabet[i & 63]};
  return t;
}
constexpr PairTable kStdPairs = MakePairs(kStd);
constexpr PairTable kUrlPairs = MakePairs(kUrl);

// Inputs from this length on go through the AVX2 kernel, which encodes all
// but the last few bytes; shorter ones are not worth the call.
constexpr size_t kAvx2MinBytes = 32;

// Writes the encoding of b to o, which has room for EncodedLength bytes.
void EncodeTo(char* o, ByteView b, const char* alphabet, bool pad) {
  if (b.size() >= kAvx2MinBytes && cpu::UseAvx2()) {
    // Whole groups of 3 bytes, so the rest below pads as the whole would.
    size_t done = avx2::Base64EncodeBlocks(o, b.data(), b.size(), alphabet);
    o += done / 3 * 4;
    b = b.subspan(done);
  }
  const PairTable& pairs = alphabet == kStd ? kStdPairs : kUrlPairs;
  size_t rest = b.size() % 3;
  size_t i = 0;
  const uint8_t* in = b.data();
  for (; i + 3 <= b.size(); i += 3, o += 4) {
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    std::memcpy(o, pairs[v >> 12].data(), 2);
    std::memcpy(o + 2, pairs[v & 4095].data(), 2);
  }
  if (rest > 0) {
    uint32_t v = b[i] << 16;
    if (rest == 2) v |= b[i + 1] << 8;
    o[0] = alphabet[(v >> 18) & 63];
    o[1] = alphabet[(v >> 12) & 63];
    if (rest == 2) {
      o[2] = alphabet[(v >> 6) & 63];
    } else if (pad) {
      o[2] = '=';
    }
    if (pad) o[3] = '=';
  }
}

std::string Encode(ByteView b, const char* alphabet, bool pad) {
  std::string out(EncodedLength(b.size(), pad), '\0');
  EncodeTo(out.data(), b, alphabet, pad);
  return out;
}

// Decodes unpadded base64 text (the padding already checked and removed),
// four characters at a time into the finished buffer.
std::optional<Bytes> DecodeBody(std::string_view s, const DecodeTable& table, bool strict) {
  size_t full = s.size() / 4, rest = s.size() % 4;
  if (rest == 1) return std::nullopt;
  Bytes out(full * 3 + (rest == 0 ? 0 : rest - 1));
  const auto* in = reinterpret_cast<const uint8_t*>(s.data());
  uint8_t* o = out.data();
  int bad = 0;  // negative once any character is outside the alphabet
  for (size_t i = 0; i < full; ++i, in += 4, o += 3) {
    int a = table[in[0]], b = table[in[1]], c = table[in[2]], d = table[in[3]];
    bad |= a | b | c | d;
    uint32_t v = static_cast<uint32_t>(a) << 18 | static_cast<uint32_t>(b) << 12 |
                 static_cast<uint32_t>(c) << 6 | static_cast<uint32_t>(d);
    o[0] = static_cast<uint8_t>(v >> 16);
    o[1] = static_cast<uint8_t>(v >> 8);
    o[2] = static_cast<uint8_t>(v);
  }
  if (bad < 0) return std::nullopt;
  if (rest > 0) {
    // Two characters carry one byte and four spare bits, three carry two
    // bytes and two spare bits.
    uint32_t v = 0;
    for (size_t j = 0; j < rest; ++j) {
      int x = table[in[j]];
      if (x < 0) return std::nullopt;
      v = v << 6 | static_cast<uint32_t>(x);
    }
    int spare = rest == 2 ? 4 : 2;
    if (strict && (v & ((1u << spare) - 1)) != 0) return std::nullopt;
    v >>= spare;
    if (rest == 3) *o++ = static_cast<uint8_t>(v >> 8);
    *o = static_cast<uint8_t>(v);
  }
  return out;
}

}  // namespace

std::string HexEncode(ByteView b) {
  std::string out;
  out.reserve(b.size() * 2);
  for (uint8_t x : b) {
    out += kHex[x >> 4];
    out += kHex[x & 15];
  }
  return out;
}

std::optional<Bytes> HexDecode(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  Bytes out(s.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = HexValue(s[2 * i]), lo = HexValue(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string Base64Encode(ByteView b) { return Encode(b, kStd, true); }
std::string Base64UrlEncode(ByteView b) { return Encode(b, kUrl, false); }

void AppendBase64(std::string& out, ByteView b) {
  size_t at = out.size(), end = at + EncodedLength(b.size(), true);
  // The length is returned from here, not taken from the callback's
  // argument: g++ 12 passes the grown capacity there.
  out.resize_and_overwrite(end, [&](char* p, size_t) {
    EncodeTo(p + at, b, kStd, true);
    return end;
  });
}

std::optional<Bytes> Base64Decode(std::string_view s, bool strict) {
  if (s.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  while (pad < 2 && pad < s.size() && s[s.size() - 1 - pad] == '=') ++pad;
  return DecodeBody(s.substr(0, s.size() - pad), kStdTable, strict);
}

std::optional<Bytes> Base64UrlDecode(std::string_view s, bool strict) {
  return DecodeBody(s, kUrlTable, strict);
}

}  // namespace util
