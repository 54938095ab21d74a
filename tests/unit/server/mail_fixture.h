// A mail server over a fresh database with a clock the test moves, and
// mailboxes whose requests are signed for any chosen time. Requests go
// straight to the server's handler, without a network.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/messages.h"
#include "keys/keys.h"
#include "keys/request.h"
#include "net/http.h"
#include "server/server.h"
#include "server/store.h"
#include "support/backend.h"
#include "support/mail.h"
#include "support/temp_dir.h"
#include "util/encoding.h"
#include "util/random.h"

namespace server_test {

using Clock = std::chrono::system_clock;

inline constexpr std::string_view kDomain = "mail.example.org";

using testing_support::Answer;
using testing_support::Box;
using testing_support::Must;
using testing_support::Signing;

class MailServerTest : public testing::Test {
 protected:
  MailServerTest() {
    now_ = Clock::time_point(std::chrono::seconds(1'800'000'000));
    cfg_ = {.domain = "Mail.Example.org",
            .ttl = std::chrono::hours(720),
            .box_limit = 1 << 20,
            .box_letters = 100,
            .letter_limit = 256 << 10,
            .request_limit = 512 << 10,
            .name = "example.org"};
  }

  // Opens a fresh database of the back end the test runs on, then prepares
  // what the test needs there (Prepare).
  void SetUp() final {
    ULVANE_NEED_BACKEND();
    db_ = Must(testing_support::FreshDatabase(dir_));
    store_ = Must(server::OpenStore(db_, true));
    Prepare();
  }
  virtual void Prepare() {}

  // Builds the server with cfg_ at the current test time, over a store of
  // its own on the test's database.
  void Start() {
    server_ = server::New(Must(server::OpenStore(db_, true)), cfg_, [this] { return now_; });
  }

  int64_t Now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(now_.time_since_epoch()).count();
  }
  void Advance(std::chrono::milliseconds d) { now_ += d; }

  // Registers a box the way the registry stores it.
  Box AddBox(const std::string& address) {
    auto secret = Must(keys::Generate(address));
    EXPECT_TRUE(store_->InsertBox(address, secret.Public().String(), 0));
    return Box{address, std::move(secret)};
  }

  void SetLimits(const std::string& address, std::optional<int64_t> bytes,
                 std::optional<int64_t> letters) {
    ASSERT_TRUE(store_->SetLimits(address, server::Limits{bytes, letters}));
  }

  // Stores a letter bypassing the server, received at the given time
  // (now by default) and without limits but the box's own; returns its
  // number.
  int64_t Seed(const std::string& to, size_t passport_size, size_t body_size,
               std::string_view state = "new", std::optional<int64_t> received = {}) {
    int64_t at = received.value_or(Now());
    int64_t id = Must(store_->Send(
        to, util::Bytes(passport_size, 'p'), util::Bytes(body_size, 'b'),
        static_cast<int64_t>(passport_size + body_size), [at] { return at; },
        server::Defaults{INT64_MAX, INT64_MAX}));
    if (state == "processed") {
      EXPECT_EQ(Must(store_->MarkDone(id, to)), 1);
    }
    return id;
  }

  // The numbers of box's letters, expired ones too, lowest first.
  std::vector<int64_t> LettersOf(const std::string& box) {
    std::vector<int64_t> ids;
    for (std::string_view state : {"new", "processed"}) {
      std::optional<int64_t> before = INT64_MAX;
      while (before) {
        before = Must(store_->ListPage(box, state, *before, INT64_MIN,
                                      [&](const server::LetterView& l) { ids.push_back(l.id); }));
      }
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // Runs SQL beside the server, for states and faults no store operation
  // makes; the text must suit the back end.
  void RunSql(const std::string& sql) {
    auto st = testing_support::RunSql(db_, sql);
    ASSERT_TRUE(st) << st.error().Message();
  }

  // The six signature headers of a request by box over body, bent by signing.
  net::Headers SignedHeaders(const Box& box, const std::string& method, const std::string& target,
                             const std::string& body, const Signing& signing = {}) {
    net::Headers headers;
    for (auto& [name, value] :
         testing_support::SignedHeaders(box, kDomain, Now(), method, target, body, signing))
      headers.emplace(std::move(name), std::move(value));
    return headers;
  }

  // A request signed by box (or without any header when box is null), served
  // in-process.
  Answer Do(const Box* box, std::string method, std::string target, std::string body = {},
            const Signing& signing = {}) {
    net::Headers headers;
    if (box != nullptr) headers = SignedHeaders(*box, method, target, body, signing);
    return Serve(std::move(method), std::move(target), std::move(headers), std::move(body));
  }

  // Serves a request with exactly these headers and body.
  Answer Serve(std::string method, std::string target, net::Headers headers, std::string body) {
    net::Request q(std::move(method), std::move(target), std::move(headers),
                   [body = std::move(body)](size_t limit) -> util::Result<std::string> {
                     if (body.size() > limit) return util::Fail("too large", "too_large");
                     return body;
                   });
    net::Response w;
    server_->ServeHTTP(q, w);
    return {w.status, w.body, w.headers};
  }

  // A send of a letter with passport and body of the given sizes.
  Answer Send(const Box& from, const std::string& to, size_t passport_size, size_t body_size) {
    api::SendRequest req{to, util::Bytes(passport_size, 'p'), util::Bytes(body_size, 'b')};
    return Do(&from, "POST", "/api/letters", api::ToJSON(req));
  }

  testing_support::TempDir dir_;
  std::string db_;  // as --db names it
  // Beside the server's own store, over the same database: the data the
  // tests prepare and look at goes through store operations.
  std::unique_ptr<server::Store> store_;
  server::Config cfg_;
  Clock::time_point now_;
  std::unique_ptr<server::Server> server_;
};

}  // namespace server_test
