#include "util/encoding.h"

#include <array>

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

// The characters are found without a table or a branch: what is encoded
// may be secret (key seeds, session tokens), and neither the time nor the
// memory touched may depend on it. Up to eight 6-bit values are handled at
// once, one in each byte of a 64-bit word.
constexpr uint64_t kLanes = 0x0101010101010101;
constexpr uint64_t kHighBits = 0x8080808080808080;

// 0xff in each byte of v that is at least t, else 0 (bytes of v below 128).
uint64_t AtLeast(uint64_t v, uint64_t t) {
  return ((((v | kHighBits) - t * kLanes) & kHighBits) >> 7) * 0xff;
}

// Each byte of v (a 6-bit value) as its character. The offset from value to
// character is chosen by the value's range: 'A' below 26, then 'a', '0' from
// 52, then the alphabet's own two for 62 and 63.
uint64_t Base64Chars(uint64_t v, const char* alphabet) {
  auto lane = [](int byte) { return static_cast<uint64_t>(byte & 0xff) * kLanes; };
  const int upper = 'A', lower = 'a' - 26, digit = '0' - 52, c62 = alphabet[62] - 62,
            c63 = alphabet[63] - 63;
  const uint64_t offset = lane(upper) ^ (AtLeast(v, 26) & lane(upper ^ lower)) ^
                          (AtLeast(v, 52) & lane(lower ^ digit)) ^
                          (AtLeast(v, 62) & lane(digit ^ c62)) ^ (AtLeast(v, 63) & lane(c62 ^ c63));
  // Bytewise v + offset: the low seven bits add within their byte, and the
  // top bit of offset goes on by exclusive or (v's is clear).
  return ((v & ~kHighBits) + (offset & ~kHighBits)) ^ (offset & kHighBits);
}

// The 24 bits of a group as its four 6-bit values, the first in the low byte.
uint64_t GroupValues(uint32_t group) {
  return (group >> 18) | ((group >> 12) & 63) << 8 | ((group >> 6) & 63) << 16 |
         uint64_t{group & 63} << 24;
}

uint32_t Group(const uint8_t* in) {
  return (uint32_t{in[0]} << 16) | (uint32_t{in[1]} << 8) | in[2];
}

// Writes the first n characters of chars, low byte first.
void Store(char* o, uint64_t chars, size_t n) {
  for (size_t k = 0; k < n; ++k) o[k] = static_cast<char>(chars >> (8 * k));
}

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
  size_t rest = b.size() % 3;
  size_t i = 0;
  const uint8_t* in = b.data();
  for (; i + 6 <= b.size(); i += 6, o += 8) {
    uint64_t v = GroupValues(Group(in + i)) | GroupValues(Group(in + i + 3)) << 32;
    Store(o, Base64Chars(v, alphabet), 8);
  }
  if (i + 3 <= b.size()) {
    Store(o, Base64Chars(GroupValues(Group(in + i)), alphabet), 4);
    i += 3;
    o += 4;
  }
  if (rest > 0) {
    uint32_t group = uint32_t{in[i]} << 16;
    if (rest == 2) group |= uint32_t{in[i + 1]} << 8;
    Store(o, Base64Chars(GroupValues(group), alphabet), rest + 1);
    if (pad) {
      if (rest == 1) o[2] = '=';
      o[3] = '=';
    }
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
