// The mail server's HTTP handler: the mailbox routes behind the signed-request
// admission, the discovery document, and the header every answer carries.
//
// A mailbox request is admitted only when its sender is a registered box, both
// signatures over the request text hold for this server's domain, its time is
// within 120 seconds of the clock and not before this process started, its
// nonce was never seen, and the body it then carries is within the request
// limit and has the signed hash. Refusals are JSON errors {"error": code}
// with the code's status; nothing is written for a refused request.
//
// Handlers run on the HTTP toolkit's worker threads, one per request, so a
// writer waiting on SQLite's busy timeout holds up only its own request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "keys/keys.h"
#include "net/http.h"
#include "net/router.h"
#include "server/db.h"
#include "server/group_commit.h"
#include "util/bytes.h"
#include "util/error.h"
#include "util/mutex.h"

namespace server {

// The server's settings, filled by the serve command.
struct Config {
  std::string domain;           // HTTPS host name; lowered for signature checks
  std::chrono::seconds ttl{0};  // lifetime of a letter
  int64_t box_limit = 0;        // byte limit of a box, and of any single letter
  int64_t box_letters = 0;      // letter-count limit of a box; 0 or less means 10000
  int64_t letter_limit = 0;     // a letter may be this plus 64 KiB, notes twice this plus 64 KiB
  int64_t request_limit = 0;    // largest body of a signed request
  std::string name;             // server name; empty: no discovery document
  std::vector<std::string> admins;  // administrator addresses
  std::string version;              // the program's version
  // Expiry of the certificate in use as Unix seconds, 0 when unknown; may be
  // absent.
  std::function<int64_t()> cert_expiry;
};

using Clock = std::function<std::chrono::system_clock::time_point()>;

// The sign-in rate limit: 10 tokens, refilled at 10 per second.
class Bucket {
 public:
  // Takes a token if one is there.
  bool Allow(std::chrono::system_clock::time_point now) EXCLUDES(mu_);

 private:
  util::Mutex mu_;
  double tokens_ GUARDED_BY(mu_) = 0;
  std::chrono::system_clock::time_point last_ GUARDED_BY(mu_){};
};

class Server {
 public:
  // Use New.
  Server(Database db, Config cfg, Clock now);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Sets Strict-Transport-Security and routes the request; unknown paths get
  // 404 "404 page not found", known paths with another method 405.
  void ServeHTTP(net::Request& request, net::Response& response);

  // Whether the request's answer is made without waiting on anything (the
  // discovery document, 404 and 405), so that the toolkit may run it on an
  // I/O thread; for ServerOptions::never_blocks.
  bool NeverBlocks(const net::Request& request) const { return routes_.NeverBlocks(request); }

  // ServeHTTP as a toolkit handler; the server must outlive it.
  net::Handler AsHandler() {
    return [this](net::Request& q, net::Response& w) { ServeHTTP(q, w); };
  }

  // One request as a handler sees it, with the route pattern that matched
  // (for the log line of an internal failure).
  struct Call {
    net::Request& q;
    net::Response& w;
    std::string_view pattern;
  };
  // A mailbox operation: the admitted sender (Ulvane-Address as sent) and the
  // body already read and checked against its hash.
  using Handler = void (Server::*)(Call& c, const std::string& sender, const std::string& body);

 private:
  void Route(std::string_view pattern, Handler h);
  // The signed-request admission in front of a mailbox operation.
  void Auth(Call& c, Handler h);
  // True when key was not seen before (and records it).
  bool UseNonce(const std::string& key, int64_t now) EXCLUDES(mu_);
  // Deletes expired letters, at most once a minute.
  void Cleanup(int64_t now) EXCLUDES(mu_);
  // The oldest received time still alive.
  int64_t Expired() const;
  int64_t UnixNow() const;
  void WellKnown(net::Request& q, net::Response& w);

  // Mailbox operations.
  void Key(Call& c, const std::string& sender, const std::string& body);
  void Send(Call& c, const std::string& sender, const std::string& body);
  void List(Call& c, const std::string& sender, const std::string& body);
  void Body(Call& c, const std::string& sender, const std::string& body);
  void Done(Call& c, const std::string& sender, const std::string& body);
  void DeleteOne(Call& c, const std::string& sender, const std::string& body);
  void DeleteMany(Call& c, const std::string& sender, const std::string& body);
  void NotesGet(Call& c, const std::string& sender, const std::string& body);
  void NotesPut(Call& c, const std::string& sender, const std::string& body);

  // The admin page: routes registered only when there are administrators.
  struct AdminSession {
    std::string address;  // the administrator
    int64_t created = 0;  // Unix seconds of the sign-in
  };
  // An admin operation: the session and the body, read (change routes) or
  // empty (read routes).
  using AdminHandler = void (Server::*)(Call& c, const AdminSession& session,
                                        const std::string& body);
  void AdminRoutes();
  // Registers a route behind the read gate (session) or the change gate
  // (cross-origin check, session, JSON content type, body of at most 64 KiB).
  void AdminRead(std::string_view pattern, AdminHandler h);
  void AdminChange(std::string_view pattern, AdminHandler h);
  // The valid session the request's cookie names, nullopt when there is none;
  // an error when the answer internal was written.
  util::Result<std::optional<AdminSession>> FindSession(Call& c) EXCLUDES(mu_);
  // The sign-in gate: cross-origin check, plausible headers of an
  // administrator, a token of the bucket, then the signed-request admission.
  void SignIn(Call& c);
  void Login(Call& c, const std::string& sender, const std::string& body) EXCLUDES(mu_);
  void Logout(Call& c, const AdminSession& session, const std::string& body) EXCLUDES(mu_);
  void State(Call& c, const AdminSession& session, const std::string& body);
  void BoxesList(Call& c, const AdminSession& session, const std::string& body);
  void BoxAdd(Call& c, const AdminSession& session, const std::string& body);
  void BoxLimits(Call& c, const AdminSession& session, const std::string& body);
  void BoxDelete(Call& c, const AdminSession& session, const std::string& body);
  void BackupHandler(Call& c, const AdminSession& session, const std::string& body);
  // The main database file's path as SQLite names it; empty for none.
  util::Result<std::string> DatabaseFile();
  // Removes the temporary copies an interrupted backup left beside it.
  void SweepBackups();
  // One audit line: "INFO admin admin=… action=… target=…".
  void Audit(std::string_view admin, std::string_view action, std::string_view target) const;

  // The stored key text of a box, nullopt when there is no such box.
  util::Result<std::optional<std::string>> BoxKey(const std::string& address);
  // The parsed key of a box whose stored key text is key_text: parsed once
  // and kept while the box keeps that text.
  util::Result<std::shared_ptr<const keys::Public>> BoxPublic(const std::string& address,
                                                              const std::string& key_text)
      EXCLUDES(keys_mu_);
  // Drops the kept key of a box that is gone.
  void ForgetKey(const std::string& address) EXCLUDES(keys_mu_);
  // Stores a letter with the box's limits and eviction; in a transaction
  // that other sends arriving meanwhile share.
  util::Result<int64_t> Insert(const std::string& recipient, util::ByteView passport,
                               util::ByteView body, int64_t size);
  // The statements of Insert, on the connection of the shared transaction.
  util::Result<int64_t> InsertIn(Conn& conn, const std::string& recipient, util::ByteView passport,
                                 util::ByteView body, int64_t size);
  // Runs a statement over (letter number, sender); answers not_found when it
  // touched no row. Returns false when an answer was written.
  bool Change(Call& c, std::string_view sql, const std::string& sender);

  net::Router routes_;
  Database db_;
  GroupCommit sends_;
  // Parsed box keys (the ML-DSA half expanded), by address, each with the
  // stored key text it was parsed from: a key that another process changed
  // or deleted no longer matches the stored text and is parsed again.
  struct KeptKey {
    std::string text;
    std::shared_ptr<const keys::Public> key;
  };
  util::Mutex keys_mu_;
  std::unordered_map<std::string, KeptKey> keys_ GUARDED_BY(keys_mu_);
  const Config cfg_;
  const std::string domain_;
  const int64_t start_;
  // The nonces seen within their time window, and when the store and the
  // letters were last swept.
  util::Mutex mu_;
  std::unordered_map<std::string, int64_t> nonces_ GUARDED_BY(mu_);
  int64_t lastPurge_ GUARDED_BY(mu_) = 0;
  int64_t lastClean_ GUARDED_BY(mu_) = 0;
  // Admin sessions by id.
  std::unordered_map<std::string, AdminSession> sessions_ GUARDED_BY(mu_);
  const Clock now_;
  Bucket bucket_;
  // Filled when the server is built, read without locks afterwards.
  std::set<std::string, std::less<>> admins_;
  std::string admin_name_;
  // Held by the one backup download under way.
  std::atomic<bool> backup_running_{false};
};

// Builds the server over an open database. The clock is the system's unless
// one is given (tests).
std::unique_ptr<Server> New(Database db, Config cfg, Clock now = {});

// The answers every handler writes through: the value as JSON with status
// 200; the error body of a protocol code with its status; and, for a failure,
// the log line "<pattern>: <error>" and the answer internal (returns true).
void Reply(net::Response& w, std::string json);
void Fail(net::Response& w, std::string_view code);
void InternalError(Server::Call& c, const util::Error& err);
template <class T>
bool Internal(Server::Call& c, const util::Result<T>& result) {
  if (result) return false;
  InternalError(c, result.error());
  return true;
}

}  // namespace server
