// The listing's text is written straight into a buffer; it must be, byte for
// byte, what the generic JSON writer makes of the same page built as a tree.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "api/messages.h"
#include "util/bytes.h"
#include "util/encoding.h"
#include "util/json_lenient.h"

namespace api {
namespace {

namespace json = boost::json;

// The listing as it was written before: a boost::json tree handed to the
// shared compact writer, byte fields as padded base64 or null when empty.
std::string TreeJSON(const ListResponse& v) {
  json::array letters;
  for (const Letter& l : v.letters) {
    json::value passport = nullptr;
    if (!l.passport.empty()) passport = json::string(util::Base64Encode(l.passport));
    letters.push_back(json::object{{"id", l.id},
                                   {"received", l.received},
                                   {"size", l.size},
                                   {"state", l.state},
                                   {"passport", std::move(passport)}});
  }
  json::object o{{"letters", std::move(letters)}, {"ttl", v.ttl}};
  if (v.next) o["next"] = *v.next;
  return util::json::Marshal(o) + "\n";
}

// The same page through ListWriter, appended after text already in the
// buffer (which must stay as it was).
std::string Written(const ListResponse& v, const std::string& before = {}) {
  std::string out = before;
  ListWriter writer(out);
  for (const Letter& l : v.letters) writer.Add(l.id, l.received, l.size, l.state, l.passport);
  writer.Finish(v.ttl, v.next);
  return out;
}

util::Bytes Counting(size_t n) {
  util::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  return b;
}

TEST(ListWriter, SameBytesAsTheTreeWriter) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  std::vector<Letter> many;
  for (int i = 0; i < 500; ++i)
    many.push_back({1000 - i, 1700000000 + i, 4000 + i, i % 3 ? "new" : "processed",
                    Counting(3000 + static_cast<size_t>(i))});
  const struct {
    const char* name;
    ListResponse page;
  } cases[] = {
      {"empty page", {{}, 2592000, std::nullopt}},
      {"empty page with a cursor", {{}, 0, 1}},
      {"one letter", {{{7, 1700000000, 12, "new", util::ToBytes("pp")}}, 60, std::nullopt}},
      {"cursor",
       {{{9, 1, 2, "new", util::ToBytes("a")}, {8, 1, 2, "new", util::ToBytes("b")}}, 60, 8}},
      {"empty passport is null", {{{5, 1, 0, "processed", {}}}, 60, std::nullopt}},
      // Every remainder of base64's groups of three, padding included.
      {"passport lengths",
       {{{1, 0, 1, "new", Counting(1)},
         {2, 0, 2, "new", Counting(2)},
         {3, 0, 3, "new", Counting(3)},
         {4, 0, 4, "new", Counting(4)},
         {5, 0, 5, "new", Counting(5)},
         {6, 0, 256, "new", Counting(256)}},
        1,
        std::nullopt}},
      {"extreme numbers", {{{kMax, kMin, -1, "new", util::ToBytes("x")}}, kMin, kMax}},
      {"zero numbers", {{{0, 0, 0, "new", util::ToBytes("x")}}, 0, 0}},
      // States come from the database as stored; whatever they hold is
      // escaped as the tree writer escapes it.
      {"escaped state",
       {{{1, 2, 3, "q\"b\\s/\n\r\t\x01\x1f<&>", util::ToBytes("x")},
         {2, 2, 3, "\xe2\x80\xa8 \xe2\x80\xa9 caf\xc3\xa9 \xf0\x9f\x93\xac", util::ToBytes("x")},
         {3, 2, 3, std::string("bad \xff\xc3 utf-8 \0 nul", 18), util::ToBytes("x")},
         {4, 2, 3, "", util::ToBytes("x")}},
        60,
        std::nullopt}},
      {"full page", {many, 2592000, many.back().id}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Written(c.page), TreeJSON(c.page)) << c.name;
    EXPECT_EQ(ToJSON(c.page), TreeJSON(c.page)) << c.name;
    EXPECT_EQ(Written(c.page, "HTTP/1.1 200 OK\r\n\r\n"),
              "HTTP/1.1 200 OK\r\n\r\n" + TreeJSON(c.page))
        << c.name;
    // And it reads back as the page it was made from.
    ListResponse back;
    ASSERT_TRUE(FromJSON(Written(c.page), &back)) << c.name;
    ASSERT_EQ(back.letters.size(), c.page.letters.size()) << c.name;
    EXPECT_EQ(back.next, c.page.next) << c.name;
    EXPECT_EQ(back.ttl, c.page.ttl) << c.name;
    for (size_t i = 0; i < back.letters.size(); ++i)
      EXPECT_EQ(back.letters[i].passport, c.page.letters[i].passport) << c.name << " " << i;
  }
}

// Appended base64 is Base64Encode's text, whatever the buffer held before
// and however often it had to grow.
TEST(ListWriter, AppendedBase64MatchesTheEncoder) {
  std::string out = "prefix";
  std::string expected = "prefix";
  for (size_t n = 0; n < 300; ++n) {
    util::Bytes b = Counting(n);
    util::AppendBase64(out, b);
    expected += util::Base64Encode(b);
  }
  EXPECT_EQ(out, expected);
}

}  // namespace
}  // namespace api
