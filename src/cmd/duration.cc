#include "cmd/duration.h"

#include <cstdint>
#include <utility>

namespace cmd {
namespace {

constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // the magnitude of the most negative value

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The text in double quotes with quotes and backslashes escaped and every
// byte of a control or non-ASCII character written as \xNN.
std::string QuoteForError(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c < ' ' || c >= 0x80) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Consumes leading digits into x; false when the number passes 2^63.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (x > kMaxMagnitude / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kMaxMagnitude) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes the digits of a fraction: x / scale is its value. Digits beyond
// what fits only stop adding precision.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (overflow) continue;
    if (x > (kMaxMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

uint64_t UnitNanoseconds(std::string_view unit) {
  static constexpr std::pair<std::string_view, uint64_t> kUnits[] = {
      {"ns", 1},         {"us", 1000},      {"\u00b5s", 1000},  // micro sign
      {"\u03bcs", 1000},                                        // Greek mu
      {"ms", 1000000},   {"s", 1000000000}, {"m", 60000000000}, {"h", 3600000000000},
  };
  for (const auto& [name, ns] : kUnits) {
    if (name == unit) return ns;
  }
  return 0;
}

}  // namespace

util::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  auto invalid = [&] { return util::Fail("time: invalid duration " + QuoteForError(text)); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  uint64_t total = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !IsDigit(s[0])) return invalid();
    uint64_t whole;
    size_t before = s.size();
    if (!LeadingInt(s, whole)) return invalid();
    bool has_whole = s.size() != before;
    uint64_t fraction = 0;
    double scale = 1;
    bool has_fraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      before = s.size();
      LeadingFraction(s, fraction, scale);
      has_fraction = s.size() != before;
    }
    if (!has_whole && !has_fraction) return invalid();  // e.g. ".s"

    size_t unit_size = 0;
    while (unit_size < s.size() && s[unit_size] != '.' && !IsDigit(s[unit_size])) ++unit_size;
    if (unit_size == 0) return util::Fail("time: missing unit in duration " + QuoteForError(text));
    std::string_view unit_text = s.substr(0, unit_size);
    s.remove_prefix(unit_size);
    uint64_t unit = UnitNanoseconds(unit_text);
    if (unit == 0) {
      return util::Fail("time: unknown unit " + QuoteForError(unit_text) + " in duration " +
                        QuoteForError(text));
    }
    if (whole > kMaxMagnitude / unit) return invalid();
    uint64_t value = whole * unit;
    if (fraction > 0) {
      // At most 3.6e12 ns (a fraction of an hour), exact in a double.
      value += static_cast<uint64_t>(static_cast<double>(fraction) *
                                     (static_cast<double>(unit) / scale));
      if (value > kMaxMagnitude) return invalid();
    }
    if (value > kMaxMagnitude - total) return invalid();
    total += value;
  }
  if (negative) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  if (total > kMaxMagnitude - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

namespace {

// Writes the fraction v / 10^precision before *w, without trailing zeros and
// without the point when it is zero; returns v / 10^precision.
uint64_t FormatFraction(char* buf, size_t& w, uint64_t v, int precision) {
  bool print = false;
  for (int i = 0; i < precision; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void FormatInt(char* buf, size_t& w, uint64_t v) {
  do {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  char buf[32];
  size_t w = sizeof buf;
  int64_t count = d.count();
  uint64_t u = count < 0 ? 0 - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);
  if (u == 0) return "0s";
  buf[--w] = 's';
  if (u < 1000000000) {
    // Below a second: the largest unit that keeps an integer part.
    int precision;
    if (u < 1000) {
      precision = 0;
      buf[--w] = 'n';
    } else if (u < 1000000) {
      precision = 3;
      w -= 2;
      buf[w] = '\xc2';  // µ
      buf[w + 1] = '\xb5';
    } else {
      precision = 6;
      buf[--w] = 'm';
    }
    u = FormatFraction(buf, w, u, precision);
    FormatInt(buf, w, u);
  } else {
    u = FormatFraction(buf, w, u, 9);
    FormatInt(buf, w, u % 60);  // seconds
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {  // hours are the largest unit: days differ in length
        buf[--w] = 'h';
        FormatInt(buf, w, u);
      }
    }
  }
  if (count < 0) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace cmd
