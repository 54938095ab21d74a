// The lenient JSON reader: any text, then every reader on every key it has,
// and the compact writer, whose output must read back to the same value.
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "util/json_lenient.h"

using fuzz::Check;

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
  // the character itself; from the second writing on, the text is stable.
  auto once = util::json::ParseObject(util::json::Marshal(*obj));
  Check(once.has_value(), "written JSON does not read back");
  std::string written = util::json::Marshal(*once);
  auto twice = util::json::ParseObject(written);
  Check(twice.has_value() && *twice == *once, "written JSON reads back as another value");
  Check(util::json::Marshal(*twice) == written, "written JSON changes when written again");
  return 0;
}
