#include "server/registry.h"

#include <gtest/gtest.h>

#include <climits>

#include "keys/keys.h"
#include "server/store.h"
#include "support/backend.h"
#include "support/must.h"
#include "support/temp_dir.h"
#include "util/text.h"

namespace server {
namespace {

using testing_support::FreshDatabase;
using testing_support::Must;
using testing_support::QueryInt;
using testing_support::TempDir;

// A fresh mailbox key's public key text.
std::string NewKey() {
  auto secret = keys::Generate("someone@example.org");
  EXPECT_TRUE(secret);
  return secret->Public().String();
}

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    ULVANE_NEED_BACKEND();
    db_ = Must(FreshDatabase(dir_, "registry.db"));
    store_ = Must(OpenStore(db_, true));
  }

  int64_t Count(const std::string& sql) { return Must(QueryInt(db_, sql)); }

  // Stores a letter of size bytes for box, without limits.
  void AddLetter(const std::string& box, int64_t size) {
    Must(store_->Send(box, util::AsBytes(std::string("p")), util::AsBytes(std::string("b")), size,
                      [] { return int64_t{0}; }, Defaults{INT64_MAX, INT64_MAX}));
  }

  TempDir dir_;
  std::string db_;
  std::unique_ptr<Store> store_;
};

TEST_F(Registry, ParseJoinSplitsAtWhiteSpace) {
  auto join = ParseJoin(" \tkey-text  a@example.org\r\n");
  ASSERT_TRUE(join);
  EXPECT_EQ(join->key, "key-text");
  EXPECT_EQ(join->address, "a@example.org");
}

TEST_F(Registry, RefusalsCarryTheirCodeAndText) {
  const std::string first = NewKey(), second = NewKey();
  ASSERT_TRUE(AddUser(*store_, "example.org", first + " a@example.org"));
  const std::string kJoin =
      "заявка: нужна строка из файла key.pub — открытый ключ и адрес через пробел";
  struct Case {
    std::string name, line, code, message;
  } cases[] = {
      {"localhost", second + " b@example.org", "other_server",
       "имя сервера \"localhost\" должно быть доменом, например example.org"},
      {"Bad Name", second + " b@example.org", "other_server",
       "имя сервера \"Bad Name\" должно быть доменом, например example.org"},
      {"example.org", second, "bad_request", kJoin},
      {"example.org", second + " b@example.org extra", "bad_request", kJoin},
      {"example.org", "", "bad_request", kJoin},
      {"example.org", "b@example.org " + second, "bad_address",
       "адрес \"" + util::ToLowerAscii(second) +
           "\": только латинские буквы, цифры, «.», «_», «-» и один «@»"},
      {"example.org", second + " b@c@example.org", "bad_address",
       "адрес \"b@c@example.org\": только латинские буквы, цифры, «.», «_», «-» и один «@»"},
      {"Example.ORG", second + " b@other.org", "other_server",
       "адрес b@other.org не на этом сервере: нужен @Example.ORG"},
      {"example.org", "ulvane-pub-1:abc b@example.org", "bad_key",
       "это не открытый ключ ulvane-pub-1: public key: not ulvane-pub-1"},
      {"example.org", second + "= b@example.org", "bad_key",
       "это не открытый ключ ulvane-pub-1: public key: bad Ed25519 part"},
      {"example.org", second + " A@Example.org", "exists", "ящик a@example.org уже есть"},
      {"example.org", first + " b@example.org", "exists", "этот ключ уже у ящика a@example.org"},
  };
  for (const auto& c : cases) {
    auto added = AddUser(*store_, c.name, c.line);
    ASSERT_FALSE(added) << c.line;
    EXPECT_TRUE(IsUserError(added.error()));
    EXPECT_EQ(added.error().Code(), c.code) << c.message;
    EXPECT_EQ(added.error().Message(), c.message);
  }
  EXPECT_EQ(Count("SELECT count(*) FROM boxes"), 1);
}

TEST_F(Registry, AddStoresLowerCaseAddressAndCanonicalKey) {
  const std::string key = NewKey();
  auto fingerprint = AddUser(*store_, "EXAMPLE.org", key + "\tBob.Smith@Example.ORG\n");
  ASSERT_TRUE(fingerprint) << fingerprint.error().Message();
  EXPECT_EQ(*fingerprint, keys::Fingerprint(key));
  auto users = store_->ListUsers();
  ASSERT_TRUE(users);
  ASSERT_EQ(users->size(), 1u);
  EXPECT_EQ((*users)[0].address, "bob.smith@example.org");
  EXPECT_EQ((*users)[0].fingerprint, keys::Fingerprint(key));
}

TEST_F(Registry, ListOrdersByAddressAndCountsLetterBytes) {
  const std::string kb = NewKey(), ka = NewKey();
  ASSERT_TRUE(AddUser(*store_, "example.org", kb + " b@example.org"));
  ASSERT_TRUE(AddUser(*store_, "example.org", ka + " a@example.org"));
  for (int64_t size : {100, 23}) AddLetter("b@example.org", size);
  auto users = store_->ListUsers();
  ASSERT_TRUE(users);
  ASSERT_EQ(users->size(), 2u);
  EXPECT_EQ((*users)[0].address, "a@example.org");
  EXPECT_EQ((*users)[0].used, 0);
  EXPECT_EQ((*users)[0].fingerprint, keys::Fingerprint(ka));
  EXPECT_EQ((*users)[1].address, "b@example.org");
  EXPECT_EQ((*users)[1].used, 123);
}

TEST_F(Registry, DeleteTakesLettersNotesAndLimitsAlong) {
  const std::string ka = NewKey(), kb = NewKey();
  ASSERT_TRUE(AddUser(*store_, "example.org", ka + " a@example.org"));
  ASSERT_TRUE(AddUser(*store_, "example.org", kb + " b@example.org"));
  for (const char* owner : {"a@example.org", "b@example.org"}) {
    AddLetter(owner, 2);
    ASSERT_TRUE(Must(store_->NotesPut(owner, util::AsBytes(std::string("n")), 0, 0)));
    ASSERT_TRUE(store_->SetLimits(owner, Limits{10, std::nullopt}));
  }
  ASSERT_TRUE(DelUser(*store_, "  A@Example.org "));
  for (const char* table : {"boxes", "letters", "notes", "box_limits"}) {
    EXPECT_EQ(Count(std::string("SELECT count(*) FROM ") + table), 1) << table;
  }
  auto again = DelUser(*store_, "A@Example.org");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "ящика A@Example.org нет");
  EXPECT_FALSE(IsUserError(again.error()));
}

}  // namespace
}  // namespace server
