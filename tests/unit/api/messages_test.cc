/*
 * Tests the JSON form of the api message types. ToJSON writes compact objects in a fixed field
 * order, ending with a line feed. FromJSON reads leniently: keys match without regard to case,
 * unknown keys and nulls are skipped, and a null document gives an empty message. It still refuses
 * wrong value types, bad base64, numbers that are not whole int64 literals, and text that is not
 * one complete value. The last tests check that written messages read back to the same values and
 * that list entries must be objects.
 */
#include "api/messages.h"

#include <gtest/gtest.h>

#include <functional>

#include "util/bytes.h"

namespace api {
namespace {

using util::ToBytes;

// Byte fields go out as standard padded base64, so "\xff\xfe\xfd" becomes "//79". Empty bytes go
// out as null, while an empty string stays "". An unset optional next is left out entirely rather
// than written as null.
TEST(Messages, WriteCompactWithNewlineInFieldOrder) {
  ListResponse full;
  full.letters.push_back({7, 1700000000, 12, "new", ToBytes("pp")});
  full.letters.push_back({5, 1700000001, 3, "processed", {}});
  full.ttl = 2592000;
  full.next = 5;
  const std::pair<std::string, std::string> cases[] = {
      {ToJSON(SendRequest{"bob@example.org", ToBytes("ab"), ToBytes("\xff\xfe\xfd")}),
       R"({"to":"bob@example.org","passport":"YWI=","body":"//79"})"},
      {ToJSON(SendRequest{}), R"({"to":"","passport":null,"body":null})"},
      {ToJSON(SendResponse{42}), R"({"id":42})"},
      {ToJSON(ListResponse{{}, 60, std::nullopt}), R"({"letters":[],"ttl":60})"},
      {ToJSON(full),
       R"({"letters":[{"id":7,"received":1700000000,"size":12,"state":"new","passport":"cHA="},)"
       R"({"id":5,"received":1700000001,"size":3,"state":"processed","passport":null}],)"
       R"("ttl":2592000,"next":5})"},
      {ToJSON(BodyResponse{ToBytes("p"), ToBytes("b"), 9}),
       R"({"passport":"cA==","body":"Yg==","ttl":9})"},
      {ToJSON(NotesResponse{0, {}}), R"({"version":0,"notes":null})"},
      {ToJSON(NotesResponse{3, ToBytes("n")}), R"({"version":3,"notes":"bg=="})"},
      {ToJSON(NotesPutRequest{2, ToBytes("n")}), R"({"version":2,"notes":"bg=="})"},
      {ToJSON(NotesPutResponse{3}), R"({"version":3})"},
      {ToJSON(KeyResponse{"a@b.org", "ulvane-pub-1:x"}),
       R"({"address":"a@b.org","key":"ulvane-pub-1:x"})"},
      {ToJSON(DeleteResponse{0}), R"({"deleted":0})"},
      {ToJSON(Error{"too_large"}), R"({"error":"too_large"})"},
      {ToJSON(WellKnown{"example.org", "https://mail.example.org"}),
       R"({"name":"example.org","server":"https://mail.example.org"})"},
  };
  // Every encoding ends in exactly one line feed, so the expected text gets it appended here
  // instead of in each case.
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want + "\n");
}

// A document of null and nulls inside an object both read as empty fields. Invalid UTF-8 turns
// into U+FFFD, and whitespace around the value is allowed. Refused are a number for a string,
// unpadded base64 or base64 with a character outside the standard alphabet, a non-object top
// level, trailing or truncated text, and empty input.
TEST(Messages, ReadSendRequestLeniently) {
  struct Case {
    std::string text;
    bool ok;
    std::string to;
    std::string passport;
  } cases[] = {
      {R"({"to":"a@b.org","passport":"cA==","body":"Yg=="})", true, "a@b.org", "p"},
      {R"({"TO":"a@b.org","Passport":"cA==","extra":[1,{"x":null}]})", true, "a@b.org", "p"},
      // The Kelvin sign and the long s fold to k and s as Unicode case folding has it.
      {"{\"pa\u017F\u017Fport\":\"cA==\"}", true, "", "p"},
      {R"({"to":null,"passport":null})", true, "", ""},
      {"null", true, "", ""},
      {R"({"tO":"y","to":"x"})", true, "x", ""},
      {R"({"letters":1,"TO":"y"})", true, "y", ""},
      {"{\"to\":\"a\xff\"}", true, "a\uFFFD", ""},
      {" {\"to\":\"x\"}\n", true, "x", ""},
      {R"({"to":5})", false, "", ""},
      {R"({"passport":"cA"})", false, "", ""},
      {R"({"passport":"c-A="})", false, "", ""},
      {R"({"passport":5})", false, "", ""},
      {R"(["to"])", false, "", ""},
      {R"({"to":"x"} {})", false, "", ""},
      {R"({"to":"x")", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    SendRequest r;
    util::Status st = FromJSON(c.text, &r);
    EXPECT_EQ(st.has_value(), c.ok) << c.text;
    // A case that was meant to fail, or that failed unexpectedly and was already reported by the
    // status check, has no fields to compare.
    if (!c.ok || !st) continue;
    EXPECT_EQ(r.to, c.to) << c.text;
    EXPECT_EQ(util::AsChars(r.passport), c.passport) << c.text;
  }
}

// Only plain integer literals that fit int64 are read. 9223372036854775807 is INT64_MAX and
// parses, but one more fails. 1.0, 1e2, the string "1" and true are all refused, although each
// names or could convert to a number.
TEST(Messages, ReadIntegersOnlyAsWholeNumbers) {
  struct Case {
    std::string text;
    bool ok;
    int64_t version;
  } cases[] = {
      {R"({"version":7,"notes":"bg=="})", true, 7},
      {R"({"Version":-1})", true, -1},
      {R"({"version":9223372036854775807})", true, INT64_MAX},
      {R"({"version":9223372036854775808})", false, 0},
      {R"({"version":1.0})", false, 0},
      {R"({"version":1e2})", false, 0},
      {R"({"version":"1"})", false, 0},
      {R"({"version":true})", false, 0},
  };
  for (const auto& c : cases) {
    NotesPutRequest r;
    util::Status st = FromJSON(c.text, &r);
    EXPECT_EQ(st.has_value(), c.ok) << c.text;
    if (c.ok && st) {
      EXPECT_EQ(r.version, c.version) << c.text;
    }
  }
}

TEST(Messages, WrittenMessagesReadBack) {
  ListResponse list{{{9, 100, 5, "processed", ToBytes("pass")}, {8, 99, 1, "new", {}}}, 60, 8};
  ListResponse list_back;
  ASSERT_TRUE(FromJSON(ToJSON(list), &list_back));
  ASSERT_EQ(list_back.letters.size(), 2u);
  EXPECT_EQ(list_back.letters[0].id, 9);
  EXPECT_EQ(list_back.letters[0].state, "processed");
  EXPECT_EQ(list_back.letters[0].passport, ToBytes("pass"));
  EXPECT_TRUE(list_back.letters[1].passport.empty());
  EXPECT_EQ(list_back.ttl, 60);
  EXPECT_EQ(list_back.next, 8);

  ListResponse last;
  ASSERT_TRUE(FromJSON(ToJSON(ListResponse{{}, 60, std::nullopt}), &last));
  EXPECT_EQ(last.next, std::nullopt);

  // A passport of 1000 zero bytes shows that base64 carries NUL bytes through unchanged.
  BodyResponse body{ToBytes(std::string(1000, '\0')), ToBytes("b"), 1};
  BodyResponse body_back;
  ASSERT_TRUE(FromJSON(ToJSON(body), &body_back));
  EXPECT_EQ(body_back.passport, body.passport);
  EXPECT_EQ(body_back.body, body.body);

  NotesResponse none;
  ASSERT_TRUE(FromJSON(ToJSON(NotesResponse{}), &none));
  EXPECT_EQ(none.version, 0);
  EXPECT_TRUE(none.notes.empty());

  Error err;
  // FromJSON accepts the trailing line feed that ToJSON writes.
  ASSERT_TRUE(FromJSON("{\"error\":\"busy\"}\n", &err));
  EXPECT_EQ(err.error, "busy");
}

TEST(Messages, ListEntriesMustBeObjects) {
  ListResponse r;
  EXPECT_FALSE(FromJSON(R"({"letters":{"id":1}})", &r));
  EXPECT_FALSE(FromJSON(R"({"letters":[1]})", &r));
  EXPECT_FALSE(FromJSON(R"({"letters":[{"id":"1"}]})", &r));
  // An array entry of null is allowed and still counts as one letter.
  EXPECT_TRUE(FromJSON(R"({"letters":[null],"next":null})", &r));
  EXPECT_TRUE(FromJSON(R"({"Letters":null})", &r));
  // The one entry comes from the [null] read just before. Reading "Letters":null leaves the field
  // as it was, so FromJSON does not clear a message that is reused.
  EXPECT_EQ(r.letters.size(), 1u);
  EXPECT_EQ(r.next, std::nullopt);
}

}  // namespace
}  // namespace api
