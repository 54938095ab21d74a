// The signed-request admission in front of the mailbox routes and the admin
// sign-in, the lazy letter expiry that an admitted request starts (on the
// expiry's own thread, server/expiry.h), and the sign-in rate limit.
//
// A request is admitted only when its sender is a registered box, both
// signatures over the request text hold for this server's domain, its time is
// within 120 seconds of the clock and not before the store's admission epoch
// (for a store whose nonces live in this process: this process's start), its
// nonce was never seen, and the body it then carries is within the request
// limit and has the signed hash. Refusals are JSON errors {"error": code}
// with the code's status; nothing is written for a refused request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "keys/keys.h"
#include "server/config.h"
#include "server/expiry.h"
#include "server/reply.h"
#include "server/store.h"
#include "util/mutex.h"

namespace server {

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

// An admitted request: its sender (Ulvane-Address as sent) and its body,
// read and checked against its hash.
struct Admitted {
  std::string sender;
  std::string body;
};

class Admission {
 public:
  // The store must outlive the admission.
  Admission(Store& store, const Config& cfg, Clock now);
  // Keeps the latest admitted request time in the store.
  ~Admission();
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // Admits the request, or writes its refusal and returns nullopt. An
  // admitted request then starts the letter expiry when it is due.
  std::optional<Admitted> Admit(Call& c);
  // Drops the parsed key kept for a box that is gone.
  void ForgetKey(const std::string& address) EXCLUDES(keys_mu_);
  // Takes a token of the sign-in rate limit.
  bool AllowSignIn() { return bucket_.Allow(now_()); }

  int64_t UnixNow() const { return UnixSeconds(now_()); }
  // When this process started serving.
  int64_t Started() const { return start_; }
  // Returns once the letter expiry started so far has ended (tests).
  void WaitForExpiry() { expiry_.WaitIdle(); }

 private:
  // The parsed key of a box whose stored key text is key_text: parsed once
  // and kept while the box keeps that text.
  util::Result<std::shared_ptr<const keys::Public>> BoxPublic(const std::string& address,
                                                              const std::string& key_text)
      EXCLUDES(keys_mu_);
  // Starts deleting expired letters, at most once a minute.
  void Cleanup(int64_t now);
  // Notes this server's time at an admitted request: the latest is kept in
  // the store now and then, so that a later process whose clock is behind
  // still refuses requests signed before it, as a process refuses those
  // signed before its start (Store::AdmissionEpoch). The server's own time,
  // not the request's: a client whose clock runs ahead within the window
  // must not make a restarted server refuse everyone else.
  void RaiseMark(int64_t now);

  Store& store_;
  const std::string domain_;
  const int64_t request_limit_;
  const std::chrono::seconds ttl_;
  const Clock now_;
  const int64_t start_;
  Bucket bucket_;
  std::atomic<int64_t> mark_{INT64_MIN};       // this server's time at the latest admission
  std::atomic<int64_t> kept_mark_{INT64_MIN};  // the latest one kept in the store
  // Parsed box keys (the ML-DSA half expanded), by address, each with the
  // stored key text it was parsed from: a key that another process changed
  // or deleted no longer matches the stored text and is parsed again.
  struct KeptKey {
    std::string text;
    std::shared_ptr<const keys::Public> key;
  };
  util::Mutex keys_mu_;
  std::unordered_map<std::string, KeptKey> keys_ GUARDED_BY(keys_mu_);
  ExpiryWorker expiry_{store_};
};

}  // namespace server
