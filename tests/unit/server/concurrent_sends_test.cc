// Sends from many threads at once share commits, yet each is answered and
// applied as if it had come alone: refusals refuse only their own letter and
// every box ends as its limits and the eviction order say.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/messages.h"
#include "unit/server/mail_fixture.h"

namespace server_test {
namespace {

class ConcurrentSendsTest : public MailServerTest {
 protected:
  void Prepare() override { Start(); }

  std::vector<int64_t> Letters(const std::string& box) { return LettersOf(box); }
};

TEST_F(ConcurrentSendsTest, EachLetterKeepsItsOwnAnswerAndTheBoxesEndAsTheLimitsSay) {
  std::vector<Box> senders;
  for (const char* address : {"s0@example.org", "s1@example.org", "s2@example.org"})
    senders.push_back(AddBox(address));
  AddBox("carol@example.org");
  AddBox("dave@example.org");
  AddBox("erin@example.org");
  SetLimits("carol@example.org", 5000, 7);            // 7 letters, and none over 5000 bytes
  SetLimits("erin@example.org", 2000, std::nullopt);  // about six letters of 300 bytes

  // What each send is, by its number in a thread's run.
  struct Kind {
    std::string to;
    size_t bytes;
    int status;
    std::string code;
  };
  const std::vector<Kind> kinds = {
      {"carol@example.org", 300, 200, ""}, {"carol@example.org", 6000, 413, "too_large"},
      {"dave@example.org", 300, 200, ""},  {"nobody@example.org", 300, 404, "no_recipient"},
      {"erin@example.org", 300, 200, ""},
  };
  constexpr int kThreads = 8, kEach = 25;
  std::mutex mu;
  std::map<std::string, std::vector<int64_t>> stored;  // numbers answered, by box
  std::vector<std::string> wrong;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const Kind& kind = kinds[static_cast<size_t>(t + i) % kinds.size()];
        Answer a = Send(senders[static_cast<size_t>(t) % senders.size()], kind.to, kind.bytes / 2,
                        kind.bytes - kind.bytes / 2);
        api::SendResponse r;
        std::lock_guard lock(mu);
        if (a.status != kind.status || a.Code() != kind.code) {
          wrong.push_back(kind.to + ": " + a.body);
        } else if (a.status == 200 && api::FromJSON(a.body, &r)) {
          stored[kind.to].push_back(r.id);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(wrong.empty()) << wrong.front();

  // All letters are new and the test's clock stands still, so a box over
  // its limit keeps its newest letters: by number, the highest.
  auto newest = [&](const std::string& box, size_t n) {
    std::vector<int64_t> ids = stored[box];
    std::sort(ids.begin(), ids.end());
    if (ids.size() > n) ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(n));
    return ids;
  };
  ASSERT_EQ(stored["carol@example.org"].size(), 40u);
  EXPECT_EQ(Letters("carol@example.org"), newest("carol@example.org", 7));
  EXPECT_EQ(Letters("dave@example.org"), newest("dave@example.org", 100));
  EXPECT_EQ(Letters("dave@example.org").size(), 40u);
  EXPECT_EQ(Letters("erin@example.org"), newest("erin@example.org", 2000 / 300));
  EXPECT_TRUE(Letters("nobody@example.org").empty());
}

}  // namespace
}  // namespace server_test
