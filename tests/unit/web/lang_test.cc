// The page language from Accept-Language: order decides, weights are
// ignored, only "ru"/"ru-…" and "en"/"en-…" count.
#include <gtest/gtest.h>

#include "web/web.h"

namespace {

net::Request WithLanguage(const char* value) {
  net::Headers headers;
  if (value) headers.emplace("Accept-Language", value);
  return net::Request("GET", "/", std::move(headers),
                      [](size_t) -> util::Result<std::string> { return std::string(); });
}

TEST(Lang, Table) {
  struct Case {
    const char* header;  // null: no header
    const char* want;
  } cases[] = {
      {nullptr, "en"},
      {"", "en"},
      {"*", "en"},
      {"ru", "ru"},
      {"en", "en"},
      {"ru-RU,ru;q=0.9", "ru"},
      {"de, ru;q=0.1, en;q=0.9", "ru"},  // order, not weight
      {"de-DE;q=1.0,en-US;q=0.8,ru;q=0.9", "en"},
      {"EN-GB", "en"},  // lower-cased
      {"RU", "ru"},
      {"rus, en", "en"},    // "rus" is neither ru nor ru-…
      {"ru_RU, en", "en"},  // underscore: skipped
      {"ru_RU", "en"},
      {"english, ru", "ru"},
      {"  ru  ;q=0.5", "ru"},  // trimmed, cut at ";"
      {"fr, de", "en"},
      {",,ru", "ru"},
      {"en-", "en"},
      {"ru;", "ru"},
      {";ru", "en"},  // the item is empty before ";"
      {"*, ru", "ru"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(web::Lang(WithLanguage(c.header)), c.want)
        << "Accept-Language: " << (c.header ? c.header : "(none)");
  }
}

}  // namespace
