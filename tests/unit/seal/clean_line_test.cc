/*
 * Checks CleanLine against a table of inputs and expected outputs: text is cut at the first line
 * break of any kind, tabs and Unicode spaces become plain spaces and the ends are trimmed,
 * invisible, control, private-use and unassigned characters are dropped, invalid bytes become
 * U+FFFD, and the result is capped at 100 characters.
 */
#include <gtest/gtest.h>

#include "seal/seal.h"

namespace seal {
namespace {

TEST(CleanLine, Table) {
  // Each ж is two bytes, so 150 letters are 300 bytes; the expected 100 letters show the cap
  // counts characters, not bytes, and in the 99-letter case the space that lands in place 100 is
  // trimmed away too.
  std::string letters150, letters100, letters99;
  for (int i = 0; i < 150; ++i) letters150 += "ж";
  for (int i = 0; i < 100; ++i) letters100 += "ж";
  for (int i = 0; i < 99; ++i) letters99 += "ж";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"word\nsecond line", "word"},
      {"word\rrest", "word"},
      {"a\xE2\x80\xA8"
       "b",
       "a"},  // U+2028
      {"a\xE2\x80\xA9"
       "b",
       "a"},  // U+2029
      {"a\xC2\x85"
       "b",
       "a"},  // U+0085
      {"a\vb", "a"},
      {"a\fb", "a"},
      {"two\twords", "two words"},
      {"  a  b  ", "a  b"},
      {"a\xC2\xA0"
       "b\xE3\x80\x80"
       "c\xE2\x80\x8A"
       "d",
       "a b c d"},  // no-break, ideographic, hair
      {"safe\xE2\x80\xAE"
       "txt.exe",
       "safetxt.exe"},  // right-to-left override
      {"zero\xE2\x80\x8Bwidth", "zerowidth"},
      {"soft\xC2\xADhyphen\xEF\xBB\xBF", "softhyphen"},  // U+00AD, U+FEFF
      {"bell\x07"
       "esc\x1B"
       "del\x7F",
       "bellescdel"},
      {"bad\xFF"
       "byte",
       "bad\xEF\xBF\xBD"
       "byte"},
      {"cut\xE2\x82", "cut\xEF\xBF\xBD\xEF\xBF\xBD"},                  // truncated sequence
      {"private\xEE\x80\x80use", "privateuse"},                        // U+E000
      {"unassigned\xCD\xB8!", "unassigned!"},                          // U+0378
      {"new in 15: \xF0\x9F\x9B\x9C", "new in 15: \xF0\x9F\x9B\x9C"},  // U+1F6DC
      {"emoji \xF0\x9F\x98\x80 ok", "emoji \xF0\x9F\x98\x80 ok"},
      {"combining e\xCC\x81", "combining e\xCC\x81"},
      {letters150, letters100},
      {letters99 + " more", letters99},
      {"", ""},
      {"   \t ", ""},
      {"\nall after the break", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanLine(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace seal
