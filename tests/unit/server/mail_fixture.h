// A mail server over a fresh database with a clock the test moves, and
// mailboxes whose requests are signed for any chosen time. Requests go
// straight to the server's handler, without a network.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "api/messages.h"
#include "keys/keys.h"
#include "keys/request.h"
#include "net/http.h"
#include "server/server.h"
#include "server/store.h"
#include "support/temp_dir.h"
#include "util/encoding.h"
#include "util/random.h"

namespace server_test {

using Clock = std::chrono::system_clock;

inline constexpr std::string_view kDomain = "mail.example.org";

struct Box {
  std::string address;
  keys::Secret secret;
};

struct Answer {
  int status = 0;
  std::string body;
  net::Headers headers;
  std::string Header(std::string_view name) const {
    auto it = headers.find(std::string(name));
    return it == headers.end() ? std::string() : it->second;
  }
  // The error code of a JSON error answer.
  std::string Code() const {
    api::Error e;
    return api::FromJSON(body, &e) ? e.error : std::string();
  }
};

// How a test bends a request: the time it is signed for, the domain, the
// body the signature covers when it differs from the one sent, and header
// changes after signing.
struct Signing {
  std::optional<int64_t> time;
  std::string domain{kDomain};
  std::optional<std::string> signed_body;
  std::map<std::string, std::string> headers;
};

class MailServerTest : public testing::Test {
 protected:
  MailServerTest() : db_(Must(server::Open(dir_.Join("mail.db")))) {
    now_ = Clock::time_point(std::chrono::seconds(1'800'000'000));
    cfg_ = {.domain = "Mail.Example.org",
            .ttl = std::chrono::hours(720),
            .box_limit = 1 << 20,
            .box_letters = 100,
            .letter_limit = 256 << 10,
            .request_limit = 512 << 10,
            .name = "example.org"};
  }

  template <class T>
  static T Must(util::Result<T> r) {
    if (!r) {
      ADD_FAILURE() << r.error().message();
      std::abort();
    }
    return std::move(*r);
  }

  // Builds the server with cfg_ at the current test time.
  void Start() {
    server_ = server::New(db_, cfg_, [this] { return now_; });
  }

  int64_t Now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(now_.time_since_epoch()).count();
  }
  void Advance(std::chrono::milliseconds d) { now_ += d; }

  // Registers a box the way the registry stores it.
  Box AddBox(const std::string& address) {
    auto secret = Must(keys::Generate(address));
    Exec("INSERT INTO boxes(address, key, created) VALUES(?, ?, 0)", address,
         secret.Public().String());
    return Box{address, std::move(secret)};
  }

  void SetLimits(const std::string& address, std::optional<int64_t> bytes,
                 std::optional<int64_t> letters) {
    auto lease = Must(db_.Acquire());
    auto st = Must(
        lease->Prepare("INSERT INTO box_limits(address, max_bytes, max_letters) VALUES(?, ?, ?)"));
    st.Bind(address);
    bytes ? st.Bind(*bytes) : st.BindNull();
    letters ? st.Bind(*letters) : st.BindNull();
    ASSERT_TRUE(st.Exec());
  }

  // Runs SQL with text and integer parameters.
  template <class... Args>
  int64_t Exec(std::string_view sql, const Args&... args) {
    auto lease = Must(db_.Acquire());
    auto st = Must(lease->Prepare(sql));
    (Bind(st, args), ...);
    return Must(st.Exec());
  }
  int64_t Count(std::string_view sql_tail, const std::string& arg) {
    auto lease = Must(db_.Acquire());
    auto st = Must(lease->Prepare("SELECT COUNT(*) FROM " + std::string(sql_tail)));
    st.Bind(arg);
    EXPECT_TRUE(Must(st.Step()));
    return st.Int(0);
  }

  // Stores a letter directly, bypassing the server; returns its number.
  int64_t Seed(const std::string& to, size_t passport_size, size_t body_size,
               std::string_view state = "new", std::optional<int64_t> received = {}) {
    auto lease = Must(db_.Acquire());
    auto st =
        Must(lease->Prepare("INSERT INTO letters(recipient, passport, body, state, size, received) "
                            "VALUES(?, ?, ?, ?, ?, ?)"));
    util::Bytes passport(passport_size, 'p'), body(body_size, 'b');
    st.Bind(to)
        .Bind(util::ByteView(passport))
        .Bind(util::ByteView(body))
        .Bind(state)
        .Bind(static_cast<int64_t>(passport_size + body_size))
        .Bind(received.value_or(Now()));
    Must(st.Exec());
    return lease->LastInsertId();
  }

  // The six signature headers of a request by box over body, bent by signing.
  net::Headers SignedHeaders(const Box& box, const std::string& method, const std::string& target,
                             const std::string& body, const Signing& signing = {}) {
    std::string hash = keys::BodySHA256(util::AsBytes(signing.signed_body.value_or(body)));
    std::string nonce = util::HexEncode(util::RandomBytes(16));
    int64_t time = signing.time.value_or(Now());
    std::string text =
        keys::RequestString(box.address, signing.domain, method, target, time, nonce, hash);
    auto sig = Must(box.secret.Sign(keys::kRequestContext, util::AsBytes(text)));
    net::Headers headers;
    for (auto [name, value] :
         {std::pair<std::string_view, std::string>{keys::kAddressHeader, box.address},
          {keys::kTimeHeader, std::to_string(time)},
          {keys::kNonceHeader, nonce},
          {keys::kBodyHashHeader, hash},
          {keys::kSigMldsaHeader, util::Base64UrlEncode(sig.mldsa)},
          {keys::kSigEd25519Header, util::Base64UrlEncode(sig.ed25519)}})
      headers.emplace(name, value);
    for (const auto& [name, value] : signing.headers) {
      headers.erase(name);
      headers.emplace(name, value);
    }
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
  server::Database db_;
  server::Config cfg_;
  Clock::time_point now_;
  std::unique_ptr<server::Server> server_;

 private:
  static void Bind(server::Statement& st, const std::string& v) { st.Bind(std::string_view(v)); }
  static void Bind(server::Statement& st, const char* v) { st.Bind(std::string_view(v)); }
  static void Bind(server::Statement& st, int64_t v) { st.Bind(v); }
  static void Bind(server::Statement& st, int v) { st.Bind(static_cast<int64_t>(v)); }
};

}  // namespace server_test
