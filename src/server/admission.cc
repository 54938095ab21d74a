// The signed-request admission, the nonce store, the lazy letter expiry and
// the sign-in rate-limit bucket.
#include <algorithm>
#include <string>

#include "api/codes.h"
#include "keys/keys.h"
#include "keys/request.h"
#include "server/server.h"
#include "util/log.h"

namespace server {
namespace {

// How far a request's time may lie from the clock, either way.
constexpr int64_t kClockWindow = 120;
// The nonce store is swept this often, dropping entries older than
// kNonceKeep: by then their requests are outside the clock window anyway.
constexpr int64_t kNonceSweep = 60;
constexpr int64_t kNonceKeep = 300;
// Expired letters are deleted at most this often.
constexpr int64_t kCleanEvery = 60;

// At most this many parsed box keys are kept (some 40 KiB each).
constexpr size_t kKeptKeys = 1024;

constexpr double kBucketSize = 10;
constexpr double kBucketRate = 10;  // tokens per second

// The request as the signature check sees it: method, target as on the
// request line, and the signature headers.
keys::Request SignedView(const net::Request& q) {
  keys::Request view{q.Method(), q.Target(), {}};
  for (std::string_view name :
       {keys::kAddressHeader, keys::kTimeHeader, keys::kNonceHeader, keys::kBodyHashHeader,
        keys::kSigMldsaHeader, keys::kSigEd25519Header}) {
    if (q.HasHeader(name)) view.headers.emplace_back(std::string(name), q.Header(name));
  }
  return view;
}

}  // namespace

void Server::Auth(Call& c, Handler h) {
  std::string address = c.q.Header(keys::kAddressHeader);
  auto key_text = BoxKey(address);
  if (Internal(c, key_text)) return;
  if (!*key_text) {
    ForgetKey(address);
    return Fail(c.w, api::kUnauthorized);
  }
  auto key = BoxPublic(address, **key_text);
  if (Internal(c, key)) return;

  std::string claimed = c.q.Header(keys::kBodyHashHeader);
  auto stamp = keys::VerifyRequestHash(**key, SignedView(c.q), domain_, claimed);
  if (!stamp) return Fail(c.w, api::kUnauthorized);

  int64_t now = UnixNow();
  if (stamp->time < now - kClockWindow || stamp->time > now + kClockWindow)
    return Fail(c.w, api::kClock);
  if (stamp->time < start_) return Fail(c.w, api::kRestarted);
  if (!UseNonce(address + " " + stamp->nonce, now)) return Fail(c.w, api::kUnauthorized);

  auto body = c.q.ReadBody(static_cast<size_t>(std::max<int64_t>(cfg_.request_limit, 0)));
  if (!body) {
    return Fail(c.w, body.error().Code() == api::kTooLarge ? api::kTooLarge : api::kBadRequest);
  }
  if (keys::BodySHA256(util::AsBytes(*body)) != claimed) return Fail(c.w, api::kUnauthorized);

  Cleanup(now);
  (this->*h)(c, address, *body);
}

util::Result<std::shared_ptr<const keys::Public>> Server::BoxPublic(const std::string& address,
                                                                    const std::string& key_text) {
  {
    util::MutexLock lock(keys_mu_);
    auto it = keys_.find(address);
    if (it != keys_.end() && it->second.text == key_text) return it->second.key;
  }
  // Parsed outside the lock: the expansion takes a while, and two threads
  // parsing the same new key at once is harmless.
  auto key = keys::ParsePublic(key_text);
  if (!key) return util::Fail(key.error());
  auto shared = std::make_shared<const keys::Public>(std::move(*key));
  util::MutexLock lock(keys_mu_);
  // Only registered boxes get here; when more of them sign than are kept,
  // some other key makes room (and is parsed again when next needed).
  if (keys_.size() >= kKeptKeys && !keys_.contains(address)) keys_.erase(keys_.begin());
  keys_[address] = {key_text, shared};
  return shared;
}

void Server::ForgetKey(const std::string& address) {
  util::MutexLock lock(keys_mu_);
  keys_.erase(address);
}

bool Server::UseNonce(const std::string& key, int64_t now) {
  util::MutexLock lock(mu_);
  if (now - lastPurge_ >= kNonceSweep) {
    std::erase_if(nonces_, [&](const auto& entry) { return now - entry.second > kNonceKeep; });
    lastPurge_ = now;
  }
  return nonces_.emplace(key, now).second;
}

void Server::Cleanup(int64_t now) {
  {
    util::MutexLock lock(mu_);
    if (now - lastClean_ < kCleanEvery) return;
    lastClean_ = now;
  }
  auto run = [&]() -> util::Status {
    auto lease = db_.Acquire();
    if (!lease) return util::Fail(lease.error());
    auto st = (*lease)->Cached("DELETE FROM letters WHERE received < ?");
    if (!st) return util::Fail(st.error());
    st->Bind(Expired());
    if (auto n = st->Exec(); !n) return util::Fail(n.error());
    return util::Ok();
  };
  if (auto st = run(); !st) util::LogLine("ttl cleanup: " + st.error().Message());
}

bool Bucket::Allow(std::chrono::system_clock::time_point now) {
  util::MutexLock lock(mu_);
  if (last_ == std::chrono::system_clock::time_point{}) {
    tokens_ = kBucketSize;
  } else {
    // A clock stepped back refills nothing (and takes nothing away).
    double elapsed = std::max(0.0, std::chrono::duration<double>(now - last_).count());
    tokens_ = std::min(kBucketSize, tokens_ + elapsed * kBucketRate);
  }
  last_ = now;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

}  // namespace server
