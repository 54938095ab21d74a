// The server keeps each box's parsed key, but the database decides: a key
// changed or a box deleted by another process is seen on the next request.
#include <gtest/gtest.h>

#include "unit/server/mail_fixture.h"

namespace server_test {
namespace {

class KeptKeysTest : public MailServerTest {
 protected:
  void Prepare() override { Start(); }
};

TEST_F(KeptKeysTest, KeyChangedOrBoxDeletedElsewhereIsSeen) {
  Box old_key = AddBox("alice@example.org");
  Box new_key{"alice@example.org", Must(keys::Generate("alice@example.org"))};
  EXPECT_EQ(Do(&old_key, "GET", "/api/notes").status, 200);
  EXPECT_EQ(Do(&new_key, "GET", "/api/notes").Code(), "unauthorized");

  // As `user del` and `user add` of another process would leave it.
  ASSERT_EQ(Must(store_->DeleteBox("alice@example.org")), 1);
  ASSERT_TRUE(store_->InsertBox("alice@example.org", new_key.secret.Public().String(), 0));
  EXPECT_EQ(Do(&old_key, "GET", "/api/notes").Code(), "unauthorized");
  EXPECT_EQ(Do(&new_key, "GET", "/api/notes").status, 200);

  ASSERT_EQ(Must(store_->DeleteBox("alice@example.org")), 1);
  EXPECT_EQ(Do(&new_key, "GET", "/api/notes").Code(), "unauthorized");
  EXPECT_EQ(Do(&old_key, "GET", "/api/notes").Code(), "unauthorized");

  ASSERT_TRUE(store_->InsertBox("alice@example.org", old_key.secret.Public().String(), 0));
  EXPECT_EQ(Do(&old_key, "GET", "/api/notes").status, 200);
  EXPECT_EQ(Do(&new_key, "GET", "/api/notes").Code(), "unauthorized");
}

// Two boxes whose keys trade places: each box is checked against the key it
// holds now.
TEST_F(KeptKeysTest, KeysTradedBetweenBoxes) {
  Box alice = AddBox("alice@example.org");
  Box bob = AddBox("bob@example.org");
  EXPECT_EQ(Do(&alice, "GET", "/api/notes").status, 200);
  EXPECT_EQ(Do(&bob, "GET", "/api/notes").status, 200);
  // Two boxes trade keys in one transaction, which no store operation does.
  RunSql("BEGIN; UPDATE boxes SET key = 'x' WHERE address = 'alice@example.org'; "
         "UPDATE boxes SET key = '" +
         alice.secret.Public().String() +
         "' WHERE address = 'bob@example.org'; "
         "UPDATE boxes SET key = '" +
         bob.secret.Public().String() + "' WHERE address = 'alice@example.org'; COMMIT");
  EXPECT_EQ(Do(&alice, "GET", "/api/notes").Code(), "unauthorized");
  EXPECT_EQ(Do(&bob, "GET", "/api/notes").Code(), "unauthorized");
  Box alice_now{"alice@example.org", std::move(bob.secret)};
  Box bob_now{"bob@example.org", std::move(alice.secret)};
  EXPECT_EQ(Do(&alice_now, "GET", "/api/notes").status, 200);
  EXPECT_EQ(Do(&bob_now, "GET", "/api/notes").status, 200);
}

}  // namespace
}  // namespace server_test
