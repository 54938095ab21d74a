// The server's files meeting an operator's bad day: a database put back from
// a backup, a log damaged by a crash, a file that is not ours. What the server
// acknowledged or numbered stays so.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>
#include <utility>
#include <fstream>
#include <string>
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
#include "support/process.h"
#include "tlspq/tlspq.h"

namespace serve_test {
namespace {

using testing_support::Box;
using testing_support::Must;
using testing_support::RunUlvane;
using testing_support::TempDir;

constexpr std::string_view kDomain = "localhost";

// The command line of ulvane-test-hooks (ulvane with the test hooks) for
// these arguments.
std::vector<std::string> WithHooks(std::vector<std::string> args) {
  args[0] = ULVANE_TEST_HOOKS_BIN;
  return args;
}

// A running `ulvane serve` on one database, and a signed send to it.
class Serving {
 public:
  // env: for the test hooks of ulvane-test-hooks, which it runs.
  Serving(const TempDir& dir, const TestCert& cert, const std::string& db, const std::string& log,
          std::vector<std::string> env = {})
      : cert_(cert),
        port_(FreePort()),
        serve_(WithHooks(ServeWithCert(cert, "example.org", port_, db)), dir.Join(log),
               std::move(env)) {}

  bool Ready() { return serve_.WaitReady(port_); }
  std::string Log() const { return serve_.Log(); }
  Background& Process() { return serve_; }

  // A request signed by box; its status and body (status 0: no answer).
  std::pair<int, std::string> Request(const Box& box, const std::string& method,
                                      const std::string& target, std::string body = {}) {
    net::HttpClient client({.timeout = std::chrono::seconds(30),
                            .min_tls = net::TlsVersion::k13,
                            .groups = "X25519MLKEM768",
                            .ca_file = cert_.ca});
    keys::Request view{method, target, {}};
    if (!body.empty()) view.SetHeader("Content-Type", "application/json");
    if (!keys::SignRequest(box.secret, view, box.address, kDomain, util::AsBytes(body)))
      return {0, ""};
    net::ClientRequest req{.method = method,
                           .url = "https://localhost:" + std::to_string(port_) + target,
                           .headers = view.headers};
    req.body = std::move(body);
    auto res = client.Do(req);
    if (!res) return {0, res.error().Message()};
    return {res->status, res->body};
  }

  // Sends a letter from one box to another; its number, 0 when refused.
  int64_t Send(const Box& from, const std::string& to, size_t body_size = 300) {
    auto [status, answer] = Request(
        from, "POST", "/api/letters",
        api::ToJSON(api::SendRequest{to, util::RandomBytes(100), util::RandomBytes(body_size)}));
    api::SendResponse r;
    if (status != 200 || !api::FromJSON(answer, &r)) return 0;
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

// Two boxes in a new database.
std::vector<Box> TwoBoxes(const std::string& db_path) {
  auto store = Must(server::OpenStore(db_path, true));
  std::vector<Box> boxes;
  for (const char* address : {"a@example.org", "b@example.org"}) {
    auto secret = Must(keys::Generate(address));
    EXPECT_TRUE(store->InsertBox(address, secret.Public().String(), 0));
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
  ULVANE_SQLITE_ONLY();  // the file put back from a copy, its log damaged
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
  ULVANE_SQLITE_ONLY();  // the file and its log removed or replaced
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

// SQLite only: the first column of the first row of a query, as a number.
int64_t QueryNumber(const std::string& db_path, const std::string& sql) {
  server::Database db = Must(server::OpenExisting(db_path));
  auto lease = Must(db.Acquire());
  auto st = Must(lease->Prepare(sql));
  return Must(st.Step()) ? st.Int(0) : -1;
}

// A small filesystem filled up while letters of 64 KiB wait there past their
// lifetime: expiry, sends and deletions fail while it is full, and once two
// MiB more than one expiry batch is freed, everything works again by itself.
TEST(Faults, AFullDiskWithExpiredLettersRecovers) {
  ULVANE_SQLITE_ONLY();  // the file on a small filesystem
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  ASSERT_TRUE(tlspq::Register());
  TempDir dir;
  TestCert cert = MakeCert(dir.path());
  const std::string small = dir.Join("small");
  std::filesystem::create_directory(small);
  ASSERT_EQ(testing_support::RunProcess({"/usr/bin/mount", "-t", "tmpfs", "-o", "size=64m",
                                         "tmpfs", small})
                .status,
            0);
  struct Unmount {
    std::string path;
    ~Unmount() { testing_support::RunProcess({"/usr/bin/umount", "-l", path}); }
  } unmount{small};

  const std::string db = small + "/ulvane.db";
  std::vector<Box> boxes = TwoBoxes(db);
  constexpr int kExpired = 500;  // 64 KiB each: about half the filesystem
  {
    // SQLite only: letters received long ago, as if after days of downtime.
    server::Database opened = Must(server::Open(db));
    auto lease = Must(opened.Acquire());
    ASSERT_TRUE(lease->ExecScript(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(kExpired) +
        ") INSERT INTO letters(recipient, passport, body, state, size, received) "
        "SELECT 'b@example.org', x'00', randomblob(65536), 'new', 65537, 1000 FROM n;"
        "PRAGMA wal_checkpoint(TRUNCATE);"));
  }
  Serving s(dir, cert, db, "serve.log", {"ULVANE_TEST_CLOCK_FILE=" + dir.Join("clock")});
  ASSERT_TRUE(s.Ready()) << s.Log();

  // Every byte left goes to another file.
  const std::string filler = small + "/filler";
  {
    std::ofstream out(filler, std::ios::binary);
    std::string chunk(1 << 16, 'f');
    while (out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()))) {
    }
  }
  // The first admitted request starts the expiry, on a full disk.
  EXPECT_EQ(s.Send(boxes[0], boxes[1].address, 65536), 0) << s.Log();
  for (int i = 0; i < 500 && s.Log().find("ttl cleanup") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(s.Log().find("ttl cleanup"), std::string::npos) << s.Log();
  EXPECT_EQ(QueryNumber(db, "SELECT count(*) FROM letters"), kExpired);

  // One batch's bytes and two MiB more are freed; a minute later (the
  // server's clock put ahead) the next request starts the expiry again.
  std::filesystem::resize_file(filler, std::filesystem::file_size(filler) - (18 << 20));
  std::ofstream(dir.Join("clock")) << 61;
  ASSERT_GT(s.Send(boxes[0], boxes[1].address), 0) << s.Log();
  for (int i = 0; i < 1500 && QueryNumber(db, "SELECT count(*) FROM letters") > 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(QueryNumber(db, "SELECT count(*) FROM letters"), 1) << s.Log();

  ASSERT_GT(s.Send(boxes[0], boxes[1].address, 65536), 0) << s.Log();
  auto [status, deleted] = s.Request(boxes[1], "DELETE", "/api/letters");
  EXPECT_EQ(status, 200) << deleted;
  EXPECT_EQ(deleted, "{\"deleted\":2}\n");
  auto del = RunUlvane({"user", "del", boxes[0].address, "--db", db});
  EXPECT_EQ(del.status, 0) << del.err;
}

}  // namespace
}  // namespace serve_test
