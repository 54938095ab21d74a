// `ulvane serve` killed outright (SIGKILL) in the middle of a burst of sends
// from many connections, whose letters share commits: after a restart the
// database is intact and holds every letter the server had answered with its
// number, as it was sent.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <climits>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/messages.h"
#include "e2e/serve_support.h"
#include "keys/keys.h"
#include "keys/request.h"
#include "net/client.h"
#include "server/sqlite_file.h"
#include "server/store.h"
#include "support/backend.h"
#include "support/mail.h"
#include "tlspq/tlspq.h"

namespace serve_test {
namespace {

using testing_support::Box;
using testing_support::Must;
using testing_support::TempDir;

constexpr std::string_view kDomain = "localhost";

struct Sent {
  std::string to;
  util::Bytes passport, body;
};

TEST(Crash, KilledDuringGroupedSendsLosesNoAnsweredLetter) {
  ULVANE_NEED_BACKEND();
  ASSERT_TRUE(tlspq::Register());
  TempDir dir;
  TestCert cert = MakeCert(dir.path());
  const std::string db_path = Must(testing_support::FreshDatabase(dir));
  std::vector<Box> senders;
  {
    auto store = Must(server::OpenStore(db_path, true));
    for (const char* address : {"s0@example.org", "s1@example.org", "s2@example.org",
                                "s3@example.org", "carol@example.org", "dave@example.org"}) {
      auto secret = Must(keys::Generate(address));
      ASSERT_TRUE(store->InsertBox(address, secret.Public().String(), 0));
      senders.push_back(Box{address, std::move(secret)});
    }
  }  // the server alone has the database open

  int port = FreePort();
  auto serve = std::make_unique<Background>(
      ServeWithCert(cert, "example.org", port, db_path, {"--box-letters", "10000"}),
      dir.Join("serve.log"));
  ASSERT_TRUE(serve->WaitReady(port)) << serve->Log();

  // Eight connections send letters of different sizes as fast as they are
  // answered until the server dies.
  constexpr int kThreads = 8;
  constexpr int kKillAfter = 150;  // answered letters before the kill
  std::mutex mu;
  std::map<int64_t, Sent> answered;
  std::atomic<int> count{0};
  std::atomic<bool> refused{false};
  std::vector<std::thread> threads;
  const std::string url = "https://localhost:" + std::to_string(port) + "/api/letters";
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      net::HttpClient client({.timeout = std::chrono::seconds(30),
                              .min_tls = net::TlsVersion::k13,
                              .groups = "X25519MLKEM768",
                              .ca_file = cert.ca});
      const Box& from = senders[static_cast<size_t>(t % 4)];
      for (int i = 0;; ++i) {
        Sent letter{t % 2 ? "carol@example.org" : "dave@example.org",
                    util::RandomBytes(64 + static_cast<size_t>(i % 7) * 100),
                    util::RandomBytes(200 + static_cast<size_t>((t * 31 + i) % 13) * 1000)};
        std::string body = api::ToJSON(api::SendRequest{letter.to, letter.passport, letter.body});
        keys::Request view{"POST", "/api/letters", {}};
        if (!keys::SignRequest(from.secret, view, from.address, kDomain, util::AsBytes(body)))
          return;
        net::ClientRequest req{.method = "POST", .url = url, .headers = view.headers};
        req.headers.emplace_back("Content-Type", "application/json");
        req.body = std::move(body);
        auto res = client.Do(req);
        if (!res) return;  // the server is gone
        api::SendResponse r;
        if (res->status != 200 || !api::FromJSON(res->body, &r) || r.id <= 0) {
          refused = true;
          return;
        }
        std::lock_guard lock(mu);
        answered.emplace(r.id, std::move(letter));
        ++count;
      }
    });
  }
  while (count < kKillAfter && !refused && !serve->Exited())
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_FALSE(refused.load()) << serve->Log();
  ASSERT_EQ(kill(serve->pid(), SIGKILL), 0);
  for (auto& th : threads) th.join();
  EXPECT_EQ(serve->Wait(), 128 + SIGKILL);
  ASSERT_GE(answered.size(), size_t{kKillAfter});

  // The server starts again on the database left behind (SQLite recovers
  // its log).
  int port2 = FreePort();
  serve = std::make_unique<Background>(
      ServeWithCert(cert, "example.org", port2, db_path, {"--box-letters", "10000"}),
      dir.Join("serve2.log"));
  ASSERT_TRUE(serve->WaitReady(port2)) << serve->Log();
  serve->Kill();

  if (!testing_support::OnPostgres()) {
    // The file itself is whole.
    server::Database db = Must(server::OpenExisting(db_path));
    auto lease = Must(db.Acquire());
    auto st = Must(lease->Prepare("PRAGMA integrity_check"));
    ASSERT_TRUE(Must(st.Step()));
    EXPECT_EQ(st.Text(0), "ok");
  }
  // Every answered letter is stored as it was sent, in its box, still new.
  auto store = Must(server::OpenStore(db_path, false));
  std::map<int64_t, std::pair<std::string, int64_t>> listed;  // number → state, size
  for (const char* box : {"carol@example.org", "dave@example.org"}) {
    for (const char* state : {"new", "processed"}) {
      std::optional<int64_t> before = INT64_MAX;
      while (before) {
        before = Must(store->ListPage(box, state, *before, INT64_MIN,
                                      [&](const server::LetterView& l) {
                                        listed[l.id] = {std::string(l.state), l.size};
                                      }));
      }
    }
  }
  size_t missing = 0;
  for (const auto& [id, letter] : answered) {
    auto stored = Must(store->Body(id, letter.to, INT64_MIN));
    if (!stored) {
      ++missing;
      ADD_FAILURE() << "letter " << id << " was answered but is not stored in " << letter.to;
      continue;
    }
    EXPECT_EQ(stored->first, letter.passport) << id;
    EXPECT_EQ(stored->second, letter.body) << id;
    EXPECT_EQ(listed[id].first, "new") << id;
    EXPECT_EQ(listed[id].second, static_cast<int64_t>(letter.passport.size() + letter.body.size()))
        << id;
  }
  EXPECT_EQ(missing, 0u) << "of " << answered.size();
}

// A clean stop (SIGTERM) closes the database: its write-ahead log is folded
// back into the file and removed, not left on disk at its largest.
TEST(Crash, StoppedCleanlyTheDatabaseIsClosed) {
  ULVANE_SQLITE_ONLY();  // the write-ahead log is SQLite's
  ASSERT_TRUE(tlspq::Register());
  TempDir dir;
  TestCert cert = MakeCert(dir.path());
  const std::string db_path = dir.Join("mail.db");
  int port = FreePort();
  Background serve(ServeWithCert(cert, "example.org", port, db_path, {}), dir.Join("serve.log"));
  ASSERT_TRUE(serve.WaitReady(port)) << serve.Log();
  ASSERT_TRUE(std::filesystem::exists(db_path + "-wal"));
  ASSERT_EQ(kill(serve.pid(), SIGTERM), 0);
  EXPECT_EQ(serve.Wait(), 0) << serve.Log();
  EXPECT_FALSE(std::filesystem::exists(db_path + "-wal")) << serve.Log();
}

}  // namespace
}  // namespace serve_test
