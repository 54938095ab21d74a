#include "server/admission.h"

#include <algorithm>
#include <string>

#include "api/codes.h"
#include "keys/keys.h"
#include "keys/request.h"
#include "util/log.h"
#include "util/text.h"

namespace server {
namespace {

// How far a request's time may lie from the clock, either way.
constexpr int64_t kClockWindow = 120;
// The server's time at the latest admission is kept in the store when it has
// moved on this far since it was last kept (and when the process ends).
constexpr int64_t kMarkEvery = 10;
// Expired letters are deleted at most this often.
constexpr int64_t kCleanEvery = 60;
constexpr std::string_view kExpiryJob = "expiry";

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

Admission::Admission(Store& store, const Config& cfg, Clock now)
    : store_(store),
      domain_(util::ToLowerAscii(cfg.domain)),
      request_limit_(cfg.request_limit),
      ttl_(cfg.ttl),
      now_(std::move(now)),
      start_(UnixSeconds(now_())) {
  // Asked now, so that a store whose nonces outlive this process knows from
  // the start that a server has run since start_; a failure is asked again
  // at the first request.
  if (auto epoch = store_.AdmissionEpoch(start_); !epoch)
    util::LogLine("admission: " + epoch.error().Message());
}

std::optional<Admitted> Admission::Admit(Call& c) {
  std::string address = c.q.Header(keys::kAddressHeader);
  auto key_text = store_.BoxKey(address);
  if (Internal(c, key_text)) return std::nullopt;
  if (!*key_text) {
    ForgetKey(address);
    Fail(c.w, api::kUnauthorized);
    return std::nullopt;
  }
  auto key = BoxPublic(address, **key_text);
  if (Internal(c, key)) return std::nullopt;

  std::string claimed = c.q.Header(keys::kBodyHashHeader);
  auto stamp = keys::VerifyRequestHash(**key, SignedView(c.q), domain_, claimed);
  auto refuse = [&](std::string_view code) {
    Fail(c.w, code);
    return std::nullopt;
  };
  if (!stamp) return refuse(api::kUnauthorized);

  int64_t now = UnixNow();
  if (stamp->time < now - kClockWindow || stamp->time > now + kClockWindow)
    return refuse(api::kClock);
  auto epoch = store_.AdmissionEpoch(start_);
  if (Internal(c, epoch)) return std::nullopt;
  if (stamp->time < *epoch) return refuse(api::kRestarted);
  auto first = store_.UseNonce(address + " " + stamp->nonce, now);
  if (Internal(c, first)) return std::nullopt;
  if (!*first) return refuse(api::kUnauthorized);

  auto body = c.q.ReadBody(static_cast<size_t>(std::max<int64_t>(request_limit_, 0)));
  if (!body)
    return refuse(body.error().Code() == api::kTooLarge ? api::kTooLarge : api::kBadRequest);
  if (keys::BodySHA256(util::AsBytes(*body)) != claimed) return refuse(api::kUnauthorized);

  RaiseMark(now);
  Cleanup(now);
  return Admitted{std::move(address), std::move(*body)};
}

util::Result<std::shared_ptr<const keys::Public>> Admission::BoxPublic(
    const std::string& address, const std::string& key_text) {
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

void Admission::ForgetKey(const std::string& address) {
  util::MutexLock lock(keys_mu_);
  keys_.erase(address);
}

Admission::~Admission() {
  int64_t mark = mark_;
  if (mark == INT64_MIN) return;
  if (auto st = store_.KeepAdmittedMark(mark); !st)
    util::LogLine("admitted mark: " + st.error().Message());
}

void Admission::RaiseMark(int64_t now) {
  int64_t seen = mark_;
  while (now > seen && !mark_.compare_exchange_weak(seen, now)) {
  }
  // Kept in the store now and then; exactly when this process ends.
  int64_t kept = kept_mark_;
  if (kept != INT64_MIN && now - kept < kMarkEvery) return;
  if (!kept_mark_.compare_exchange_strong(kept, now)) return;
  if (auto st = store_.KeepAdmittedMark(now); !st)
    util::LogLine("admitted mark: " + st.error().Message());
}

void Admission::Cleanup(int64_t now) {
  auto due = store_.Due(kExpiryJob, now, kCleanEvery);
  if (!due) {
    util::LogLine("ttl cleanup: " + due.error().Message());
    return;
  }
  if (*due) expiry_.Start(now - ttl_.count());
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
