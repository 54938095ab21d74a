/*
 * Covers sentinel errors whose identity survives wrapping, the Quote escaping used in messages,
 * Unicode-aware TrimSpace, and the owner-only file helpers. Is matches an error by the sentinel
 * its chain was built from, not by its text, so two sentinels with the same message stay distinct.
 * The file test runs in a temporary directory and checks modes, exclusive creation, replacement,
 * the read size limit and the errors for missing paths.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "util/error.h"
#include "util/files.h"
#include "util/text.h"

namespace util {
namespace {

TEST(Error, WrapKeepsIdentityAndCode) {
  static const Error kFixed = Error::Sentinel("fixed thing");
  static const Error kOther = Error::Sentinel("fixed thing");
  Error wrapped = kFixed.Wrap("outer").Wrap("outermost");
  EXPECT_EQ(wrapped.Message(), "outermost: outer: fixed thing");
  EXPECT_TRUE(Is(wrapped, kFixed));
  EXPECT_FALSE(Is(wrapped, kOther));
  EXPECT_FALSE(Is(Error("fixed thing"), kFixed));
  // Errors built from a plain message have no identity to match, even when the two messages are
  // equal.
  EXPECT_FALSE(Is(Error("x"), Error("x")));
  Error coded("no", "bad_key");
  // Wrap carries the code of the error it wraps to the outer error.
  EXPECT_EQ(coded.Wrap("p").Code(), "bad_key");
}

TEST(Quote, EscapesLikeTheMessagesShowIt) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\x01\x7f", "\"\\n\\t\\x01\\x7f\""},
      {"размер", "\"размер\""},
      {"\xff", "\"\\xff\""},
      {"\u200b", "\"\\u200b\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.in;
}

TEST(TrimSpace, UnicodeWhiteSpace) {
  EXPECT_EQ(TrimSpace(" \t 100 MB \n"), "100 MB");
  EXPECT_EQ(TrimSpace("\u00a0x\u3000"), "x");
  EXPECT_EQ(TrimSpace("   "), "");
  // A byte that is not valid UTF-8 is kept as it is, not taken for space.
  EXPECT_EQ(TrimSpace("\xff "), "\xff");
}

TEST(Files, OwnerOnlyAndExclusive) {
  testing_support::TempDir dir;
  std::string sub = dir.Join("a/b");
  // The parent "a" does not exist yet, so MakePrivateDir creates the missing levels too; the mode
  // is masked down to its permission bits below.
  ASSERT_TRUE(MakePrivateDir(sub));
  struct stat st;
  ASSERT_EQ(stat(sub.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::string file = sub + "/secret";
  ASSERT_TRUE(WriteNewFile(file, "one"));
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = WriteNewFile(file, "two");
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().Message().find("file exists"), std::string::npos);
  // The failed second write is recognizable as ErrExist through Is, and the first contents stay in
  // place.
  EXPECT_TRUE(Is(again.error(), ErrExist));
  EXPECT_EQ(ReadFile(file).value(), "one");

  ASSERT_TRUE(ReplaceFile(file, "three"));
  EXPECT_EQ(ReadFile(file).value(), "three");
  // A limit of 4 bytes is below the five of "three", so the read fails instead of returning a
  // shortened text.
  EXPECT_FALSE(ReadFile(file, 4));
  auto missing = ReadFile(dir.Join("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  EXPECT_EQ(missing.error().Message(),
            "open " + dir.Join("missing") + ": no such file or directory");
  // Reading a directory fails too, but with an error other than ErrNotExist.
  EXPECT_FALSE(Is(ReadFile(dir.path()).error(), ErrNotExist));  // a folder is not a missing file
}

}  // namespace
}  // namespace util
