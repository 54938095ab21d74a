// `ulvane join`: the mailbox key and the key.pub line, made once and kept.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "keys/keys.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "util/files.h"

namespace join_e2e {
namespace {

using testing_support::TempDir;

// Unwraps a result. On an error it records a non-fatal test failure with the error's message and
// returns an empty string, so the test goes on and the comparisons that follow fail instead of the
// test crashing.
std::string Must(util::Result<std::string> r) {
  if (!r) {
    ADD_FAILURE() << r.error().Message();
    return {};
  }
  return std::move(*r);
}

TEST(Join, MakesTheKeyOnceAndKeepsIt) {
  TempDir home;
  // HOME points at the temporary folder so the key is made under home/.ulvane/key. LC_ALL=C gives
  // the English messages that are compared below.
  testing_support::EnvChanges env{{"HOME", home.path()}, {"LC_ALL", "C"}};
  std::string key = home.Join(".ulvane/key");
  // Flags first and the address last work as well; capitals are lowered.
  auto printed = testing_support::RunUlvane({"join", "--print", "Anna@Example.ORG"}, env);
  ASSERT_EQ(printed.status, 0) << printed.err;
  std::string line = Must(util::ReadFile(key + ".pub"));
  // With --print the public line goes to standard output, and it must match key.pub byte for byte.
  EXPECT_EQ(printed.out, line);
  EXPECT_TRUE(line.ends_with(" anna@example.org\n"));
  EXPECT_TRUE(printed.err.starts_with("Key created: " + key + " (secret, give it to nobody)\n"));
  std::string fp = keys::Fingerprint(line.substr(0, line.find(' ')));
  EXPECT_NE(printed.err.find("Fingerprint: " + fp + "\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second join with the same address must reuse the key: the fingerprint must equal the first
  // run's. Its messages now come on standard output.
  auto again = testing_support::RunUlvane(
      {"join", "anna@example.org", "--server", "https://m.example.org"}, env);
  ASSERT_EQ(again.status, 0);
  EXPECT_TRUE(again.out.starts_with("Key " + key + " already exists and will be used\n"));
  EXPECT_NE(again.out.find("Fingerprint: " + fp + "\n"), std::string::npos);
  EXPECT_TRUE(again.out.ends_with(
      "When the admin has added the mailbox: ulvane ui --server https://m.example.org\n"));

  // Another address against the same key file is refused, and key.pub is left untouched.
  auto other = testing_support::RunUlvane({"join", "boris@example.org"}, env);
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.err.find(key + " holds the key for anna@example.org."), std::string::npos);
  EXPECT_EQ(Must(util::ReadFile(key + ".pub")), line);

  auto bad = testing_support::RunUlvane({"join", "anna@localhost"}, env);
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("give an address like name@domain: ulvane join "), std::string::npos);

  // A key file of the old format is named, not overwritten.
  std::string old = home.Join("old");
  ASSERT_TRUE(util::WriteNewFile(old, "AGE-SECRET-KEY-1QQQ\n"));
  // --key points at a file holding a key of the old format; join must refuse it rather than
  // replace it.
  auto old_run = testing_support::RunUlvane({"join", "anna@example.org", "--key", old}, env);
  EXPECT_EQ(old_run.status, 1);
  EXPECT_NE(old_run.err.find("(delete or rename the old file " + old + ")"), std::string::npos)
      << old_run.err;
}

}  // namespace
}  // namespace join_e2e
