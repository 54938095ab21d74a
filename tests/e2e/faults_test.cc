// The server's files meeting an operator's bad day: a database put back from
// a backup, a log damaged by a crash, a file that is not ours. What the server
// acknowledged or numbered stays so.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "api/messages.h"
#include "e2e/serve_support.h"
#include "keys/keys.h"
#include "keys/request.h"
#include "net/client.h"
#include "server/sqlite_file.h"
#include "support/mail.h"
#include "support/process.h"
#include "tlspq/tlspq.h"

namespace serve_test {
namespace {

using testing_support::Box;
using testing_support::Must;
using testing_support::RunUlvane;
using testing_support::TempDir;

constexpr std::string_view kDomain = "localhost";

// A running `ulvane serve` on one database, and a signed send to it.
class Serving {
 public:
  Serving(const TempDir& dir, const TestCert& cert, const std::string& db, const std::string& log)
      : cert_(cert),
        port_(FreePort()),
        serve_(ServeWithCert(cert, "example.org", port_, db), dir.Join(log)) {}

  bool Ready() { return serve_.WaitReady(port_); }
  std::string Log() const { return serve_.Log(); }
  Background& Process() { return serve_; }

  // Sends a letter from one box to another; its number, 0 when refused.
  int64_t Send(const Box& from, const std::string& to) {
    net::HttpClient client({.timeout = std::chrono::seconds(30),
                            .min_tls = net::TlsVersion::k13,
                            .groups = "X25519MLKEM768",
                            .ca_file = cert_.ca});
    std::string body = api::ToJSON(
        api::SendRequest{to, util::RandomBytes(100), util::RandomBytes(300)});
    keys::Request view{"POST", "/api/letters", {}};
    if (!keys::SignRequest(from.secret, view, from.address, kDomain, util::AsBytes(body)))
      return 0;
    net::ClientRequest req{.method = "POST",
                           .url = "https://localhost:" + std::to_string(port_) + "/api/letters",
                           .headers = view.headers};
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = std::move(body);
    auto res = client.Do(req);
    api::SendResponse r;
    if (!res || res->status != 200 || !api::FromJSON(res->body, &r)) return 0;
    return r.id;
  }

  // Ends the server as systemd does.
  int Stop() {
    kill(serve_.pid(), SIGTERM);
    return serve_.Wait();
  }

 private:
  const TestCert& cert_;
  int port_;
  Background serve_;
};

// Two boxes in a new database. SQLite only.
std::vector<Box> TwoBoxes(const std::string& db_path) {
  server::Database db = Must(server::Open(db_path));
  auto lease = Must(db.Acquire());
  std::vector<Box> boxes;
  for (const char* address : {"a@example.org", "b@example.org"}) {
    auto secret = Must(keys::Generate(address));
    auto st = Must(lease->Prepare("INSERT INTO boxes(address, key, created) VALUES(?, ?, 0)"));
    std::string key = secret.Public().String();
    st.Bind(std::string_view(address)).Bind(std::string_view(key));
    EXPECT_TRUE(st.Exec());
    boxes.push_back(Box{address, std::move(secret)});
  }
  return boxes;
}

// Puts the copy in place of the database as README says: the server
// stopped, the copy in its place, without the old log and shared memory.
void Restore(const std::string& copy, const std::string& db) {
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db + suffix);
  std::filesystem::copy_file(copy, db);
}

// After a restore of a backup (once, again, after the copy was looked at
// with `user list`) and after a crash that damaged the log, the next letter
// gets a number above every number given before.
TEST(Faults, NumbersAreNeverGivenTwice) {
  ASSERT_TRUE(tlspq::Register());
  TempDir dir;
  TestCert cert = MakeCert(dir.path());
  const std::string db = dir.Join("ulvane.db"), copy = dir.Join("copy.db");
  std::vector<Box> boxes = TwoBoxes(db);
  int64_t highest = 0;
  int run = 0;
  auto send_some = [&](Serving& s, int n) {
    for (int i = 0; i < n; ++i) {
      int64_t id = s.Send(boxes[0], boxes[1].address);
      ASSERT_GT(id, highest) << s.Log();
      highest = id;
    }
  };
  {
    Serving s(dir, cert, db, "serve0.log");
    ASSERT_TRUE(s.Ready()) << s.Log();
    send_some(s, 3);
    auto backup = RunUlvane({"backup", copy, "--db", db});
    ASSERT_EQ(backup.status, 0) << backup.err;
    send_some(s, 3);
    EXPECT_EQ(s.Stop(), 0) << s.Log();
  }
  {
    // A clean restart goes on with the next number.
    Serving s(dir, cert, db, "serve-again.log");
    ASSERT_TRUE(s.Ready()) << s.Log();
    EXPECT_EQ(s.Send(boxes[0], boxes[1].address), highest + 1) << s.Log();
    ++highest;
    EXPECT_EQ(s.Stop(), 0) << s.Log();
  }

  struct Case {
    const char* name;
    bool inspect_copy_first;
  };
  for (const Case& c : {Case{"restored", false}, Case{"the same copy restored again", false},
                        Case{"restored after user list on the copy", true}}) {
    SCOPED_TRACE(c.name);
    if (c.inspect_copy_first) {
      auto list = RunUlvane({"user", "list", "--db", copy});
      ASSERT_EQ(list.status, 0) << list.err;
    }
    Restore(copy, db);
    Serving s(dir, cert, db, "serve" + std::to_string(++run) + ".log");
    ASSERT_TRUE(s.Ready()) << s.Log();
    send_some(s, 2);
    EXPECT_EQ(s.Stop(), 0) << s.Log();
  }

  // Killed with letters only in its log, which is then damaged: SQLite
  // drops the log's frames, and their numbers with them.
  {
    Serving s(dir, cert, db, "serve-killed.log");
    ASSERT_TRUE(s.Ready()) << s.Log();
    send_some(s, 3);
    s.Process().Kill();
  }
  ASSERT_GT(std::filesystem::file_size(db + "-wal"), 32u);
  {
    // The log's header checksum no longer matches: the whole log is ignored.
    std::fstream wal(db + "-wal", std::ios::in | std::ios::out | std::ios::binary);
    wal.seekp(24);
    wal.write("\xff\xff\xff\xff", 4);
  }
  Serving s(dir, cert, db, "serve-after.log");
  ASSERT_TRUE(s.Ready()) << s.Log();
  send_some(s, 1);
}

// A database file removed or replaced under the running server, or its log:
// letters sent then would be acknowledged into a file nobody opens again, so
// they are refused, and the log says why once.
TEST(Faults, ADatabaseRemovedOrReplacedRefusesWrites) {
  ASSERT_TRUE(tlspq::Register());
  struct Case {
    const char* name;
    std::function<void(const std::string& db, const std::string& other)> fault;
  };
  const Case cases[] = {
      {"database removed", [](const std::string& db, const std::string&) {
         std::filesystem::remove(db);
       }},
      {"log removed", [](const std::string& db, const std::string&) {
         std::filesystem::remove(db + "-wal");
       }},
      {"another database put in its place", [](const std::string& db, const std::string& other) {
         std::filesystem::rename(other, db);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TestCert cert = MakeCert(dir.path());
    const std::string db = dir.Join("ulvane.db"), other = dir.Join("other.db");
    std::vector<Box> boxes = TwoBoxes(db);
    TwoBoxes(other);
    Serving s(dir, cert, db, "serve.log");
    ASSERT_TRUE(s.Ready()) << s.Log();
    ASSERT_GT(s.Send(boxes[0], boxes[1].address), 0) << s.Log();
    c.fault(db, other);
    EXPECT_EQ(s.Send(boxes[0], boxes[1].address), 0) << s.Log();
    EXPECT_EQ(s.Send(boxes[0], boxes[1].address), 0) << s.Log();
    std::string log = s.Log();
    const std::string once = "was removed or replaced while the server had it open";
    size_t first = log.find(once);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(once, first + once.size()), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace serve_test
