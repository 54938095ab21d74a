#include "crypto/bech32.h"

#include <array>
#include <cstdint>

#include "crypto/ct.h"

namespace crypto::bech32 {
namespace {

constexpr char kCharset[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr std::array<uint32_t, 5> kGenerator = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd,
                                                0x2a1462b3};
constexpr size_t kChecksumSize = 6;

// 0xFF when lo <= c <= hi, else 0; no branch.
uint8_t RangeMask(uint8_t c, char lo, char hi) {
  return ct::InRangeMask<uint8_t>(c, static_cast<uint8_t>(lo), static_cast<uint8_t>(hi));
}

uint8_t ToLower(uint8_t c) { return c | (RangeMask(c, 'A', 'Z') & 0x20); }
uint8_t ToUpper(uint8_t c) { return c & ~(RangeMask(c, 'a', 'z') & 0x20); }

uint32_t PolymodStep(uint32_t chk, uint8_t value) {
  uint32_t top = chk >> 25;
  chk = ((chk & 0x1ffffff) << 5) ^ value;
  for (int i = 0; i < 5; ++i) chk ^= (0u - ((top >> i) & 1)) & kGenerator[i];
  return chk;
}

// The checksum state after the expanded lower-case prefix.
uint32_t PolymodPrefix(std::string_view hrp) {
  uint32_t chk = 1;
  for (char c : hrp) chk = PolymodStep(chk, ToLower(static_cast<uint8_t>(c)) >> 5);
  chk = PolymodStep(chk, 0);
  for (char c : hrp) chk = PolymodStep(chk, ToLower(static_cast<uint8_t>(c)) & 31);
  return chk;
}

// The 5-bit value of a lower-case charset character, and 0xFF in found
// when it belongs to the charset.
uint8_t CharValue(uint8_t c, uint8_t& found) {
  uint8_t value = 0;
  found = 0;
  for (uint8_t i = 0; i < 32; ++i) {
    uint8_t m = ct::EqMask(c, static_cast<uint8_t>(kCharset[i]));
    value |= m & i;
    found |= m;
  }
  return value;
}

uint8_t ValueChar(uint8_t v) {
  uint8_t c = 0;
  for (uint8_t i = 0; i < 32; ++i) c |= ct::EqMask(v, i) & static_cast<uint8_t>(kCharset[i]);
  return c;
}

// Checks the characters of a whole string: printable ASCII, one case. Only
// the verdicts are public: a key's text is refused or not as a whole.
util::Status CheckCharacters(std::string_view s) {
  uint8_t bad = 0, lower = 0, upper = 0;
  for (char ch : s) {
    auto c = static_cast<uint8_t>(ch);
    bad |= static_cast<uint8_t>(~RangeMask(c, 33, 126));
    lower |= RangeMask(c, 'a', 'z');
    upper |= RangeMask(c, 'A', 'Z');
  }
  if (ct::Declassify(bad)) return util::Fail("bech32: invalid character");
  if (ct::Declassify(static_cast<uint8_t>(lower & upper))) return util::Fail("bech32: mixed case");
  return util::Ok();
}

// The position of the last '1', the separator, or npos. Every character is
// looked at the same way. The position is public: no character of the data
// part is a '1', so it is where the prefix ends, whatever the data.
size_t FindSeparator(std::string_view s) {
  size_t sep = std::string_view::npos;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto is_one =
        static_cast<size_t>(ct::EqMask(static_cast<uint8_t>(s[i]), static_cast<uint8_t>('1')) & 1);
    sep = ct::Select(ct::MaskFromBit(is_one), i, sep);
  }
  return ct::Declassify(sep);
}

}  // namespace

util::Result<std::string> Encode(std::string_view hrp, util::ByteView data) {
  if (hrp.empty()) return util::Fail("bech32: empty prefix");
  if (auto ok = CheckCharacters(hrp); !ok) return std::unexpected(ok.error());
  bool upper = false;
  for (char c : hrp) upper |= c >= 'A' && c <= 'Z';

  util::SecretBytes groups((data.size() * 8 + 4) / 5);
  size_t n = 0;
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : data) {
    acc = (acc << 8 | b) & 0x1fff;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      groups.data()[n++] = (acc >> bits) & 31;
    }
  }
  if (bits > 0) groups.data()[n++] = (acc << (5 - bits)) & 31;

  uint32_t chk = PolymodPrefix(hrp);
  for (uint8_t g : groups.View()) chk = PolymodStep(chk, g);
  for (size_t i = 0; i < kChecksumSize; ++i) chk = PolymodStep(chk, 0);
  chk ^= 1;

  std::string out(hrp);
  out.reserve(hrp.size() + 1 + groups.size() + kChecksumSize);
  out += '1';
  for (uint8_t g : groups.View()) out += static_cast<char>(ValueChar(g));
  for (size_t i = 0; i < kChecksumSize; ++i) {
    out += static_cast<char>(ValueChar((chk >> (5 * (kChecksumSize - 1 - i))) & 31));
  }
  if (upper) {
    for (size_t i = hrp.size(); i < out.size(); ++i) {
      out[i] = static_cast<char>(ToUpper(static_cast<uint8_t>(out[i])));
    }
  }
  return out;
}

util::Result<Decoded> Decode(std::string_view s) {
  if (auto ok = CheckCharacters(s); !ok) return std::unexpected(ok.error());
  size_t sep = FindSeparator(s);
  if (sep == std::string_view::npos || sep == 0) return util::Fail("bech32: missing prefix");
  if (s.size() - sep - 1 < kChecksumSize) return util::Fail("bech32: too short");
  std::string_view hrp = s.substr(0, sep);
  std::string_view part = s.substr(sep + 1);
  // The prefix names the kind of key; it is not part of the secret.
  ULVANE_CT_DECLASSIFY(hrp.data(), hrp.size());

  util::SecretBytes values(part.size());
  uint8_t all_found = 0xFF;
  uint32_t chk = PolymodPrefix(hrp);
  for (size_t i = 0; i < part.size(); ++i) {
    uint8_t found;
    values.data()[i] = CharValue(ToLower(static_cast<uint8_t>(part[i])), found);
    all_found &= found;
    chk = PolymodStep(chk, values.data()[i]);
  }
  // Whether the text is a valid string is public; the values are not.
  if (!ct::Declassify(all_found)) return util::Fail("bech32: invalid character");
  if (ct::Declassify(chk != 1)) return util::Fail("bech32: invalid checksum");

  size_t groups = part.size() - kChecksumSize;
  Decoded out{std::string(hrp), util::SecretBytes(groups * 5 / 8)};
  size_t n = 0;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < groups; ++i) {
    acc = (acc << 5 | values.data()[i]) & 0x1fff;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.data.data()[n++] = static_cast<uint8_t>(acc >> bits);
    }
  }
  if (bits >= 5 || ct::Declassify((acc & ((1u << bits) - 1)) != 0)) {
    return util::Fail("bech32: invalid padding");
  }
  return out;
}

}  // namespace crypto::bech32
