// The lenient JSON reader: any text, then every reader on every key it has,
// and the compact writer, whose output must read back to the same value.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "util/json_lenient.h"

using fuzz::Check;

namespace {

// Equal values, but for the last bits of doubles: Boost 1.81 reads decimal
// numbers without exact rounding, so a written double may read back one unit
// in the last place off.
bool Same(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_double() && b.is_double()) {
    double x = a.get_double(), y = b.get_double();
    return x == y || std::fabs(x - y) <= 1e-15 * std::max(std::fabs(x), std::fabs(y));
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_object()) {
    const auto &p = a.get_object(), &q = b.get_object();
    if (p.size() != q.size()) return false;
    for (auto i = p.begin(), j = q.begin(); i != p.end(); ++i, ++j) {
      if (i->key() != j->key() || !Same(i->value(), j->value())) return false;
    }
    return true;
  }
  if (a.is_array()) {
    const auto &p = a.get_array(), &q = b.get_array();
    if (p.size() != q.size()) return false;
    for (size_t i = 0; i < p.size(); ++i) {
      if (!Same(p[i], q[i])) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto obj = util::json::ParseObject(text);
  if (!obj) return 0;
  for (const auto& member : *obj) {
    std::string key(member.key());
    // The same key in another case goes through the case-blind lookup.
    std::string folded = key;
    for (char& c : folded)
      c = static_cast<char>(c ^ ((c | 0x20) >= 'a' && (c | 0x20) <= 'z' ? 0x20 : 0));
    for (const std::string& k : {key, folded}) {
      std::string s;
      int64_t n = 0;
      util::Bytes b;
      (void)util::json::ReadString(*obj, k, s);
      (void)util::json::ReadInt(*obj, k, n);
      (void)util::json::ReadBytes(*obj, k, b);
      Check(util::json::Find(*obj, k) != nullptr, "a key of the object is not found");
    }
  }
  // Writing replaces bad bytes with an escaped U+FFFD, which reads back as
  // the character itself; from the second writing on, the value is stable.
  auto once = util::json::ParseObject(util::json::Marshal(*obj));
  Check(once.has_value(), "written JSON does not read back");
  auto twice = util::json::ParseObject(util::json::Marshal(*once));
  Check(twice.has_value() && Same(*twice, *once), "written JSON reads back as another value");
  return 0;
}
