// A small in-memory mail server for the client's tests: real TLS with the
// hybrid group, signed-request checks against the registered keys, the mail
// API's routes over plain maps, and a hook that lets a test answer a request
// itself. Also the test mailboxes: keys made once and a client for them.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/codes.h"
#include "api/messages.h"
#include "client/client.h"
#include "keys/keys.h"
#include "keys/request.h"
#include "net/server.h"
#include "seal/seal.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "util/files.h"
#include "util/text.h"

namespace client_test {

using testing_support::TestPki;

// The letter's metadata is kept apart from its body, so listings send only the metadata.
struct StoredLetter {
  api::Letter letter;
  util::Bytes body;
};

// Sets status, JSON content type and body, and adds nothing to the body.
inline void Answer(net::Response& r, int status, const std::string& json) {
  r.status = status;
  r.SetHeader("Content-Type", "application/json");
  r.body = json;
}

// The HTTP status comes from api::StatusOf for the code, or 500 when it gives none. The body is
// the Error message with that code.
inline void Fail(net::Response& r, std::string_view code) {
  Answer(r, api::StatusOf(code).value_or(500), api::ToJSON(api::Error{std::string(code)}));
}

class FakeServer {
 public:
  // Loads the test leaf certificate and serves it for every server name asked for. It listens on
  // port 0 so the system picks a free port, and runs Serve on its own thread. If a step fails, the
  // test records the failure and server_ stays null.
  explicit FakeServer(const TestPki& pki) {
    auto cert = net::Certificate::Load(pki.Path("leaf.pem"), pki.Path("leaf.key"));
    EXPECT_TRUE(cert);
    if (!cert) return;
    std::shared_ptr<const net::Certificate> leaf = *cert;
    net::ServerOptions options;
    options.handler = [this](net::Request& q, net::Response& r) { Handle(q, r); };
    // 32 << 20 is 32 MiB, the same cap Handle uses when it reads a body.
    options.body_limit = 32 << 20;
    options.tls = net::TlsOptions{.certificate = [leaf](std::string_view) {
      return util::Result<std::shared_ptr<const net::Certificate>>(leaf);
    }};
    auto server = net::Server::Listen("127.0.0.1:0", std::move(options));
    EXPECT_TRUE(server) << (server ? "" : server.error().Message());
    if (!server) return;
    server_ = std::move(*server);
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  // Close comes before join so that Serve returns and the thread ends. With no server, no thread
  // was started, and joining it would throw.
  ~FakeServer() {
    if (!server_) return;
    server_->Close();
    thread_.join();
  }

  std::string Url() const { return "https://127.0.0.1:" + std::to_string(server_->Port()); }

  // Everything below is guarded by mu.
  std::mutex mu;
  // Requests are authenticated only for addresses found here. /api/key and the recipient of a send
  // must also be found here.
  std::map<std::string, std::string> keys;                       // address -> key text
  // Letters are appended as stored and sorted by descending id on each handled request.
  std::map<std::string, std::vector<StoredLetter>> boxes;        // address -> letters
  // An address with no entry reads as version 0 with no notes.
  std::map<std::string, std::pair<int64_t, util::Bytes>> notes;  // address -> version, blob
  // 30 days, 2592000 seconds, sent in listing and body answers.
  int64_t ttl = 30 * 24 * 3600;
  size_t page_size = api::kPageLetters;
  // One counter serves every box, so ids are unique across the server.
  int64_t next_id = 1;
  // Every request is recorded, including those the hook answers. Requests counts them.
  std::vector<std::string> targets;  // "METHOD target" of every request
  // Answers a request before the routes when it returns true.
  std::function<bool(net::Request&, net::Response&)> hook;

  // Lets tests place letters directly, without an API request.
  int64_t Store(const std::string& to, util::Bytes passport, util::Bytes body,
                std::string state = "new") {
    std::lock_guard lock(mu);
    return storeLocked(to, std::move(passport), std::move(body), std::move(state));
  }
  size_t Requests() {
    std::lock_guard lock(mu);
    return targets.size();
  }

 private:
  // The caller must hold mu. size is passport bytes plus body bytes, and received is the current
  // wall-clock time. boxes[to] creates a box even for an address that was never registered.
  int64_t storeLocked(const std::string& to, util::Bytes passport, util::Bytes body,
                      std::string state) {
    StoredLetter s;
    s.letter.id = next_id++;
    s.letter.received = time(nullptr);
    s.letter.size = static_cast<int64_t>(passport.size() + body.size());
    s.letter.state = std::move(state);
    s.letter.passport = std::move(passport);
    s.body = std::move(body);
    boxes[to].push_back(std::move(s));
    return boxes[to].back().letter.id;
  }

  // Steps run in order: record, hook, authenticate, route. mu is held throughout, so requests are
  // handled one at a time and a hook runs with mu locked. A hook that locked mu would deadlock on
  // this non-recursive mutex.
  void Handle(net::Request& q, net::Response& r) {
    std::lock_guard lock(mu);
    targets.push_back(q.Method() + " " + q.Target());
    if (hook && hook(q, r)) return;
    std::string from = q.Header("Ulvane-Address");
    auto key_text = keys.find(from);
    if (key_text == keys.end()) return Fail(r, "unauthorized");
    keys::Request view{q.Method(), q.Target(), {}};
    for (const auto& [name, value] : q.AllHeaders()) view.headers.emplace_back(name, value);
    // The signature also covers the body, so the body is read first. A failed read counts as
    // unauthorized.
    auto body = q.ReadBody(32 << 20);
    auto pub = keys::ParsePublic(key_text->second);
    if (!body || !pub || !keys::VerifyRequest(*pub, view, "127.0.0.1", util::AsBytes(*body)))
      return Fail(r, "unauthorized");
    std::string path(q.Path());
    std::string query(q.RawQuery());
    auto& box = boxes[from];
    // Newest first, so a page ends at its smallest id, which the before= cursor then uses.
    std::sort(box.begin(), box.end(),
              [](const auto& a, const auto& b) { return a.letter.id > b.letter.id; });
    if (q.Method() == "GET" && path.starts_with("/api/key/")) {
      // 9 is the length of "/api/key/".
      std::string who = path.substr(9);
      auto k = keys.find(who);
      if (k == keys.end()) return Fail(r, "no_recipient");
      return Answer(r, 200, api::ToJSON(api::KeyResponse{who, k->second}));
    }
    if (q.Method() == "GET" && path == "/api/letters") {
      std::string state = "new";
      int64_t before = INT64_MAX;
      // With "state=new&before=8", state is "new" and before is 8. Without "&", npos minus the
      // offset makes substr take the rest. stoll stops at the first non-digit, so text after the
      // number is ignored.
      for (std::string_view part : {std::string_view(query)}) {
        size_t s = part.find("state=");
        if (s != std::string_view::npos)
          state = std::string(part.substr(s + 6, part.find('&', s) - s - 6));
        size_t b = part.find("before=");
        if (b != std::string_view::npos) before = std::stoll(std::string(part.substr(b + 7)));
      }
      api::ListResponse page;
      page.ttl = ttl;
      for (const auto& s : box) {
        // before is exclusive: a letter whose id equals it is skipped.
        if (s.letter.state != state || s.letter.id >= before) continue;
        // next is set only when one more letter matches after the page is full. With page_size 2
        // and new ids 9, 8, 7, the page holds 9 and 8 with next 8. before=8 then returns 7 and no
        // next.
        if (page.letters.size() == page_size) {
          page.next = page.letters.back().id;
          break;
        }
        page.letters.push_back(s.letter);
      }
      return Answer(r, 200, api::ToJSON(page));
    }
    if (path.starts_with("/api/letters/")) {
      // 13 is the length of "/api/letters/". A "/done" suffix of 5 characters is cut off to leave
      // the id.
      std::string rest = path.substr(13);
      bool done = rest.ends_with("/done");
      if (done) rest.resize(rest.size() - 5);
      int64_t id = std::stoll(rest);
      auto it =
          std::find_if(box.begin(), box.end(), [&](const auto& s) { return s.letter.id == id; });
      if (it == box.end()) return Fail(r, "not_found");
      // GET returns passport, body and ttl, and POST .../done marks the letter processed with a
      // bodyless 204. DELETE removes one letter. Any other method falls through and ends as 404.
      if (q.Method() == "GET")
        return Answer(r, 200, api::ToJSON(api::BodyResponse{it->letter.passport, it->body, ttl}));
      if (q.Method() == "POST" && done) {
        it->letter.state = "processed";
        r.status = 204;
        return;
      }
      if (q.Method() == "DELETE") {
        box.erase(it);
        return Answer(r, 200, api::ToJSON(api::DeleteResponse{1}));
      }
    }
    if (path == "/api/letters" && q.Method() == "DELETE") {
      // An empty query deletes every letter and "processed=1" only processed ones. Any other query
      // is bad_request.
      if (!query.empty() && query != "processed=1") return Fail(r, "bad_request");
      size_t before = box.size();
      std::erase_if(box,
                    [&](const auto& s) { return query.empty() || s.letter.state == "processed"; });
      return Answer(r, 200,
                    api::ToJSON(api::DeleteResponse{static_cast<int64_t>(before - box.size())}));
    }
    if (path == "/api/letters" && q.Method() == "POST") {
      api::SendRequest send;
      // The recipient must be registered. The passport and body are stored as sent, in the
      // recipient's box, with state new.
      if (!api::FromJSON(*body, &send)) return Fail(r, "bad_request");
      if (!keys.contains(send.to)) return Fail(r, "no_recipient");
      int64_t id = storeLocked(send.to, send.passport, send.body, "new");
      return Answer(r, 200, api::ToJSON(api::SendResponse{id}));
    }
    if (path == "/api/notes" && q.Method() == "GET") {
      auto n = notes.find(from);
      // A box that never stored notes answers version 0 and null notes.
      if (n == notes.end()) return Answer(r, 200, api::ToJSON(api::NotesResponse{}));
      return Answer(r, 200, api::ToJSON(api::NotesResponse{n->second.first, n->second.second}));
    }
    if (path == "/api/notes" && q.Method() == "PUT") {
      api::NotesPutRequest put;
      if (!api::FromJSON(*body, &put)) return Fail(r, "bad_request");
      auto n = notes.find(from);
      int64_t stored = n == notes.end() ? 0 : n->second.first;
      // The put must name the version now stored, and the stored version becomes one more. Two
      // puts that both say 0: the first stores version 1 and the second gets notes_conflict.
      if (stored != put.version) return Fail(r, "notes_conflict");
      notes[from] = {put.version + 1, put.notes};
      return Answer(r, 200, api::ToJSON(api::NotesPutResponse{put.version + 1}));
    }
    r.Error(404, "404 page not found");
  }

  // Null when loading the certificate or listening failed.
  std::unique_ptr<net::Server> server_;
  std::thread thread_;
};

// Mailbox keys are slow enough to make once per test program.
inline const keys::Secret& KeyOf(const std::string& address) {
  // Each address's key is made on first use and reused by every test in the program, under a lock
  // of its own.
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<keys::Secret>> made;
  std::lock_guard lock(mu);
  auto& slot = made[address];
  if (!slot) slot = std::make_unique<keys::Secret>(*keys::Generate(address));
  return *slot;
}

// A sealed letter from one box to another (the sender signs with signer).
inline seal::SealedLetter Letter(
    const keys::Secret& signer, const std::string& from, const std::string& to, std::string subject,
    std::string project = "Проект", std::string action = std::string(seal::kActions[0]),
    std::string body = "text",
    seal::Time date = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())) {
  // The letter is sealed to the recipient's public key from KeyOf(to) and signed by signer. The
  // default date is the current time floored to whole seconds.
  seal::Passport p;
  p.from = from;
  p.to = to;
  p.date = date;
  p.project = std::move(project);
  p.subject = std::move(subject);
  p.action = std::move(action);
  return *seal::SealLetter(signer, KeyOf(to).Public(), body, std::move(p));
}

// HOME in a temporary folder with the key of address, a fake server that
// knows the key, and a client of that box.
class ClientTest : public ::testing::Test {
 protected:
  static constexpr const char* kMe = "me@example.org";

  // HOME moves to the temp dir, and the private .ulvane dir and key file are made before
  // Client::New. kMe is registered with the server before any request, and the client trusts the
  // test CA.
  void SetUp() override {
    ASSERT_TRUE(pki_.ok());
    old_home_ = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", home_.path().c_str(), 1);
    ASSERT_TRUE(util::MakePrivateDir(home_.Join(".ulvane")));
    ASSERT_TRUE(util::WriteNewFile(KeyFile(), util::AsChars(KeyOf(kMe).String().View())));
    Register(kMe);
    auto c = client::Client::New(server_.Url(), "", pki_.CaFile());
    ASSERT_TRUE(c) << c.error().Message();
    client_ = std::make_unique<client::Client>(std::move(*c));
  }
  void TearDown() override { setenv("HOME", old_home_.c_str(), 1); }

  std::string KeyFile() const { return home_.Join(".ulvane/key"); }
  std::string Dir() const { return home_.Join(".ulvane"); }
  // Locks the server's mutex because the server thread reads keys.
  void Register(const std::string& address) {
    std::lock_guard lock(server_.mu);
    server_.keys[address] = KeyOf(address).Public().String();
  }
  // Delivers a letter from a registered colleague to this box.
  int64_t Deliver(const std::string& from, std::string subject, std::string project = "Проект",
                  std::string action = std::string(seal::kActions[0])) {
    // The letter is sealed by the sender's key to this box and placed with Store, so it adds no
    // request to the server's count.
    auto sealed =
        Letter(KeyOf(from), from, kMe, std::move(subject), std::move(project), std::move(action));
    return server_.Store(kMe, std::move(sealed.passport), std::move(sealed.body));
  }
  // Gives an empty string when the file cannot be read.
  std::string ReadDirFile(const std::string& name) const {
    auto text = util::ReadFile(home_.Join(".ulvane/" + name));
    return text ? *text : std::string();
  }

  std::string old_home_;
  testing_support::TempDir home_;
  TestPki pki_;
  // Members are built in declaration order, so pki_ exists before the server loads its
  // certificate. The server and its thread are destroyed before pki_ and home_.
  FakeServer server_{pki_};
  std::unique_ptr<client::Client> client_;
};

}  // namespace client_test
