/*
 * Exercises the lenient JSON helpers. ParseObject rejects arrays, bare strings, truncated text,
 * trailing text and trailing commas, yet accepts the literal null. The Read functions look a key
 * up exactly first and then without case, and leave the target untouched for a missing key or a
 * null value. They fail on a value of the wrong type. Marshal is checked for compact output in
 * insertion order, with HTML characters and DEL left as they are, control bytes and the two
 * line-separator code points escaped, and invalid UTF-8 replaced by U+FFFD.
 */
#include "util/json_lenient.h"

#include <gtest/gtest.h>

namespace util::json {
namespace {

// Each case starts from "keep", so an unchanged result shows the field was skipped, and ReadString
// still reports success then.
TEST(JsonLenient, MatchesKeysExactlyThenWithoutCase) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {R"({"from":"a"})", "a"},
      {R"({"FROM":"a"})", "a"},
      {R"({"From":"b","from":"a"})", "a"},     // the exact key wins wherever it stands
      {R"({"fromx":"b","frm":"c"})", "keep"},  // unknown keys are ignored
      {R"({"from":null})", "keep"},            // null leaves the field as it was
      {"null", "keep"},
  };
  for (const auto& c : cases) {
    auto obj = ParseObject(c.text);
    ASSERT_TRUE(obj) << c.text;
    std::string got = "keep";
    ASSERT_TRUE(ReadString(*obj, "from", got)) << c.text;
    EXPECT_EQ(got, c.want) << c.text;
  }
  // This key is three non-ASCII bytes, yet Find locates it by "k", so the case-insensitive
  // fallback folds beyond ASCII.
  auto kelvin = ParseObject("{\"\xE2\x84\xAA\":\"x\"}");
  ASSERT_TRUE(kelvin);
  EXPECT_NE(Find(*kelvin, "k"), nullptr);
}

TEST(JsonLenient, RejectsWrongTypesAndBadDocuments) {
  for (const char* text : {"[]", "\"x\"", "{", "{} x", "{\"a\":1,}"}) {
    EXPECT_FALSE(ParseObject(text)) << text;
  }
  // There is one key for each way a value can fail its reader: a number where a string is wanted,
  // a string of digits, a fraction, 2^63 (one past INT64_MAX), exponent notation even for a whole
  // value, and base64 without padding.
  auto obj = ParseObject(R"({"s":1,"i":"1","f":1.5,"big":9223372036854775808,"e":1e2,"b":"Zg"})");
  ASSERT_TRUE(obj);
  std::string s;
  int64_t i = 0;
  Bytes b;
  EXPECT_FALSE(ReadString(*obj, "s", s));
  EXPECT_FALSE(ReadInt(*obj, "i", i));
  EXPECT_FALSE(ReadInt(*obj, "f", i));
  EXPECT_FALSE(ReadInt(*obj, "big", i));
  EXPECT_FALSE(ReadInt(*obj, "e", i));
  EXPECT_FALSE(ReadBytes(*obj, "b", b));  // unpadded base64
}

TEST(JsonLenient, ReadsIntegersBytesAndRepairsText) {
  auto obj = ParseObject("{\"v\":9223372036854775807,\"n\":-3,\"b\":\"Zm8=\",\"s\":\"a\xFF\"}");
  ASSERT_TRUE(obj);
  int64_t v = 0, n = 0;
  Bytes b;
  std::string s;
  // INT64_MAX itself still fits, so ReadInt's range ends exactly at the int64 limit.
  ASSERT_TRUE(ReadInt(*obj, "v", v));
  ASSERT_TRUE(ReadInt(*obj, "n", n));
  ASSERT_TRUE(ReadBytes(*obj, "b", b));
  ASSERT_TRUE(ReadString(*obj, "s", s));
  EXPECT_EQ(v, INT64_MAX);
  EXPECT_EQ(n, -3);
  EXPECT_EQ(b, ToBytes("fo"));
  // The lone 0xFF byte comes back as the three bytes of U+FFFD, so ReadString repairs bad UTF-8
  // instead of rejecting it.
  EXPECT_EQ(s, "a\xEF\xBF\xBD");
}

TEST(JsonLenient, MarshalIsCompactOrderedAndNotHtmlEscaped) {
  boost::json::object o;
  o["z"] = "<a & b>";
  o["a"] = "line\nq\"\\\x01\xE2\x80\xA8";
  o["n"] = -5;
  o["bad"] = "x\xC3";
  o["list"] = boost::json::array{1, "two"};
  std::string text = Marshal(o);
  EXPECT_EQ(
      text,
      R"({"z":"<a & b>","a":"line\nq\"\\\u0001\u2028","n":-5,"bad":"x\ufffd","list":[1,"two"]})");
  auto back = ParseObject(text);
  ASSERT_TRUE(back);
  std::string z;
  ASSERT_TRUE(ReadString(*back, "z", z));
  EXPECT_EQ(z, "<a & b>");
}

// Numbers beyond the double range read as infinities; written back they
// must still be JSON that reads again, so they become null.
TEST(JsonLenient, MarshalWritesNumbersBeyondRangeAsNull) {
  // 1.5e600 and -1e400 overflow a double and come out as null; 1e-400 underflows to zero, negative
  // zero keeps its sign, and every number is written with an E exponent.
  auto obj = ParseObject(R"({"a":1.5e600,"b":[-1e400,2.5],"c":1e-400,"d":-0.0})");
  ASSERT_TRUE(obj);
  std::string text = Marshal(*obj);
  EXPECT_EQ(text, R"({"a":null,"b":[null,2.5E0],"c":0E0,"d":-0E0})");
  EXPECT_TRUE(ParseObject(text)) << text;
}

TEST(JsonLenient, MarshalStringsAtEveryBoundaryOfPlainText) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"abc+/=", R"("abc+/=")"},
      {"\x7F~ ", "\"\x7F~ \""},
      {"ab\"", R"("ab\"")"},
      {"\\ab", R"("\\ab")"},
      {"a\tb\rc\x1F", R"("a\tb\rc\u001f")"},
      {"Проект 7", "\"Проект 7\""},
      {"ab\xC3"
       "cd",
       R"("ab\ufffdcd")"},
      {"ab\xE2\x80\xA9", R"("ab\u2029")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Marshal(boost::json::string(c.in)), c.out) << c.out;
  }
  // Each kind of byte at every place of a text longer than two words.
  struct Special {
    std::string in, out;
  } specials[] = {{"\"", "\\\""}, {"\\", "\\\\"},   {"\n", "\\n"},       {"\x1F", "\\u001f"},
                  {" ", " "},     {"\x7F", "\x7F"}, {"\xC3", "\\ufffd"}, {"é", "é"}};
  for (const Special& sp : specials) {
    for (size_t at = 0; at < 17; ++at) {
      // in is 17 'x' bytes with one replaced. out is those 17 plus two quotes, grown by the
      // escape's extra length: for "\\n" (2 characters) out has 19 + 2 - 1 = 20 characters. For
      // "é" the input grows to 18 bytes and the output to 20.
      std::string in(17, 'x'), out(19 + sp.out.size() - 1, 'x');
      in.replace(at, 1, sp.in);
      out.front() = out.back() = '"';
      out.replace(1 + at, sp.out.size(), sp.out);
      EXPECT_EQ(Marshal(boost::json::string(in)), out) << at;
    }
  }
}

}  // namespace
}  // namespace util::json
