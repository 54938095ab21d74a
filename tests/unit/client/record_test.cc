// The record of opened letters: what it keeps, for how long, and how two
// runs of the client that write it meet.
#include "client/record.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/temp_dir.h"
#include "util/files.h"

namespace client {
namespace {

// A fixed clock reading in seconds, so every test sees the same time.
constexpr int64_t kNow = 1800000000;
// An entry dated exactly kLife before a save survives that save, and one dated a second earlier is
// dropped.
constexpr int64_t kLife = 30 * 24 * 3600 + 120;

// Entries are matched by signed text alone, so "a" and "a " are different letters.
seal::Passport Signed(std::string text, int64_t date = kNow) {
  seal::Passport p;
  p.date = seal::Time(std::chrono::seconds(date));
  p.signed_text = std::move(text);
  return p;
}

class RecordTest : public ::testing::Test {
 protected:
  std::string File() const { return dir_.Join("opened"); }
  std::string Text() const {
    auto text = util::ReadFile(File());
    return text ? *text : std::string();
  }
  LetterRecord Load() const {
    auto r = LetterRecord::Load(dir_.path());
    EXPECT_TRUE(r) << r.error().Message();
    return std::move(*r);
  }

  testing_support::TempDir dir_;
};

TEST_F(RecordTest, KeepsTheFirstSightOfEachSignedText) {
  LetterRecord r = Load();
  EXPECT_FALSE(r.Find(Signed("a")));
  FirstSight a = r.Note(Signed("a"), 7, kNow);
  EXPECT_EQ(a.id, 7);
  EXPECT_EQ(a.seen, kNow);
  // Another number, later, gets the first sight back.
  FirstSight again = r.Note(Signed("a"), 3, kNow + 50);
  EXPECT_EQ(again.id, 7);
  EXPECT_EQ(again.seen, kNow);
  // Only recorded numbers count: the 3 offered again for "a" was turned away, so "b" can take it
  // below.
  EXPECT_TRUE(r.HasNumber(7));
  EXPECT_FALSE(r.HasNumber(3));
  EXPECT_EQ(r.Note(Signed("b"), 3, kNow + 50).id, 3);
  ASSERT_TRUE(r.Save(kNow + 50));

  LetterRecord next = Load();
  ASSERT_TRUE(next.Find(Signed("a")));
  EXPECT_EQ(next.Find(Signed("a"))->id, 7);
  EXPECT_EQ(next.Find(Signed("a"))->seen, kNow);
  EXPECT_EQ(next.Find(Signed("b"))->seen, kNow + 50);
  EXPECT_FALSE(next.Find(Signed("a ")));
}

// "old" and "edge" are both seen at kNow - 100, so only their passport dates decide which one
// expires.
TEST_F(RecordTest, EntriesLastAsLongAsTheirPassportOpens) {
  LetterRecord r = Load();
  r.Note(Signed("old", kNow - kLife - 1), 1, kNow - 100);
  r.Note(Signed("edge", kNow - kLife), 2, kNow - 100);
  r.Note(Signed("new"), 3, kNow);
  ASSERT_TRUE(r.Save(kNow));
  LetterRecord next = Load();
  EXPECT_FALSE(next.Find(Signed("old")));
  EXPECT_TRUE(next.Find(Signed("edge")));
  EXPECT_TRUE(next.Find(Signed("new")));
  // Nothing noted: nothing written, even when entries have expired since.
  ASSERT_TRUE(next.Save(kNow + kLife));
  std::string text = Text();
  // There is one line for each entry left by the first save, so the second save did not rewrite
  // the file.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

TEST_F(RecordTest, LinesThePersonSpoiltRecordNothing) {
  LetterRecord r = Load();
  r.Note(Signed("a"), 7, kNow);
  ASSERT_TRUE(r.Save(kNow));
  std::string good = Text();
  // A saved line begins with a 64-character field, and the spoilt lines reuse it so that only
  // their other parts are wrong.
  std::string digest = good.substr(0, 64);
  ASSERT_TRUE(util::ReplaceFile(File(), "garbage\n" + digest.substr(1) + " 1 2 3\n" + digest +
                                            " x 2 3\n" + digest + " 1 2 3 4\n\n   \n" + good));
  LetterRecord spoilt = Load();
  ASSERT_TRUE(spoilt.Find(Signed("a")));
  EXPECT_EQ(spoilt.Find(Signed("a"))->id, 7);
  // A file holding only a bad line loads as an empty record, not as an error.
  ASSERT_TRUE(util::ReplaceFile(File(), "garbage\n"));
  EXPECT_FALSE(Load().Find(Signed("a")));
}

// Two runs of the client load the record, and each notes the same letter
// under another number: the one that saves first keeps it.
TEST_F(RecordTest, TheFirstWriterWins) {
  LetterRecord one = Load();
  LetterRecord two = Load();
  one.Note(Signed("a"), 7, kNow);
  two.Note(Signed("a"), 9, kNow + 1);
  two.Note(Signed("b"), 10, kNow + 1);
  ASSERT_TRUE(one.Save(kNow));
  // Save reads the file first and finds one's entry for "a" there, so two takes number 7 into
  // memory as well and adds only "b".
  ASSERT_TRUE(two.Save(kNow + 1));
  EXPECT_EQ(two.Find(Signed("a"))->id, 7);
  LetterRecord next = Load();
  EXPECT_EQ(next.Find(Signed("a"))->id, 7);
  EXPECT_EQ(next.Find(Signed("b"))->id, 10);
}

// Sights are a second apart, so letters 0 to 2 are the oldest. All dates are kNow, so only the cap
// removes entries.
TEST_F(RecordTest, AtMostSoManyLettersTheOldestSightsGoFirst) {
  LetterRecord r = Load();
  const int64_t extra = 3;
  for (int64_t i = 0; i < static_cast<int64_t>(LetterRecord::kMostLetters) + extra; ++i)
    r.Note(Signed(std::to_string(i)), i + 1, kNow + i);
  ASSERT_TRUE(r.Save(kNow));
  LetterRecord next = Load();
  for (int64_t i = 0; i < extra; ++i) EXPECT_FALSE(next.Find(Signed(std::to_string(i)))) << i;
  EXPECT_TRUE(next.Find(Signed(std::to_string(extra))));
  EXPECT_TRUE(next.Find(Signed(std::to_string(LetterRecord::kMostLetters + extra - 1))));
}

}  // namespace
}  // namespace client
