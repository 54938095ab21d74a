/*
 * Checks the API error-code table: each entry in kCodes is unique, the table has as many entries
 * as the expected list, and StatusOf maps each expected code to its HTTP status and gives nullopt
 * for any other text.
 */
#include "api/codes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace api {
namespace {

TEST(Codes, EveryCodeHasItsStatus) {
  const std::pair<std::string, int> want[] = {
      {"bad_request", 400},  {"unauthorized", 401}, {"clock", 401},          {"restarted", 401},
      {"not_found", 404},    {"no_recipient", 404}, {"notes_conflict", 409}, {"too_large", 413},
      {"internal", 500},     {"forbidden", 403},    {"cross_origin", 403},   {"reauth", 403},
      {"rate_limited", 429}, {"busy", 429},         {"unsupported", 415},    {"exists", 409},
      {"is_admin", 409},     {"bad_address", 400},  {"bad_key", 400},        {"other_server", 400},
      {"bad_limit", 400},    {"bad_confirm", 400},
  };
  std::set<std::string_view> seen;
  for (const CodeStatus& c : kCodes) EXPECT_TRUE(seen.insert(c.code).second) << c.code;
  // Duplicates would be reported by the insert check above, so this compares the count of distinct
  // codes with the 22 expected.
  EXPECT_EQ(seen.size(), std::size(want));
  for (const auto& [code, status] : want) EXPECT_EQ(StatusOf(code), status) << code;
}

TEST(Codes, OtherTextsAreNotCodes) {
  // Matching is exact: a different case, a trailing space, or a plausible but unlisted word all
  // miss.
  for (std::string_view text : {"", "Bad_Request", "bad_request ", "ok", "key_changed"}) {
    EXPECT_EQ(StatusOf(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace api
