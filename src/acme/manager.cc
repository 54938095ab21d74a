/*
 * Obtains and renews one host's certificate from an ACME CA and serves it to TLS handshakes and
 * challenge requests. GetCertificate, called per handshake under mu_, loads the cached file once
 * and calls StartOrder when no certificate is usable or renewal time has come; StartOrder runs
 * Order on a background thread, which stores the new certificate or a retry time back under mu_.
 * Order calls Account, then Authorize for each authorization, then finalizes and downloads; every
 * signed request goes through Post, which takes nonces from Nonce and keeps each Replay-Nonce it
 * receives. Authorize publishes challenge answers in http_tokens_ or alpn_cert_, which
 * HandleChallenge and ValidationCertificate read, and clears them afterwards.
 */
#include "acme/manager.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/json.hpp>
#include <ctime>
#include <string>
#include <utility>

#include "acme/x509.h"
#include "util/encoding.h"
#include "util/files.h"
#include "util/log.h"
#include "util/text.h"

namespace acme {
namespace {

using std::chrono::seconds;

constexpr std::string_view kChallengePrefix = "/.well-known/acme-challenge/";
constexpr std::string_view kBadNonce = "urn:ietf:params:acme:error:badNonce";
constexpr int64_t kRenewAtMost = 30 * 24 * 3600;  // renew this long before expiry at most
// Both the authorization polling and the order polling give up after this long.
constexpr auto kPollLimit = std::chrono::minutes(3);
constexpr auto kRetryOrder = std::chrono::minutes(1);
constexpr auto kRetryRenewal = std::chrono::hours(1);

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// Only lower-case ASCII letters, digits, '-' and '.' pass, which is why New lowers the name first;
// names over 253 characters and names starting with '.' or '-' are refused.
bool ValidHostName(std::string_view name) {
  if (name.empty() || name.size() > 253 || name.front() == '.' || name.front() == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

util::Result<boost::json::object> ParseObject(std::string_view body) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return util::Fail("acme: the answer is not a JSON object");
  return std::move(v.as_object());
}

// A missing or non-string member comes back as an empty string, so callers test for emptiness
// rather than presence.
std::string Text(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return {};
  return std::string(it->value().as_string());
}

// The problem document of a failed answer, as "type: detail".
std::string Problem(const net::ClientResponse& r) {
  auto o = ParseObject(r.body);
  // When the body is not a JSON object only the HTTP status is reported, e.g. "status 500".
  if (!o) return "status " + std::to_string(r.status);
  return Text(*o, "type") + ": " + Text(*o, "detail");
}

std::string HeaderOf(const net::ClientResponse& r, std::string_view name) {
  auto it = r.headers.find(std::string(name));
  // A missing header comes back as an empty string.
  return it == r.headers.end() ? std::string() : it->second;
}

// The wait a Retry-After header asks for (seconds only), within 1..10 s.
std::chrono::milliseconds RetryAfter(const net::ClientResponse& r) {
  std::string v = HeaderOf(r, "Retry-After");
  int64_t s = 1;
  // Only all-digit values shorter than six characters are read, so stoll cannot overflow and
  // HTTP-date values fall back to 1 s; e.g. "120" is clamped to 10 s and "0" is raised to 1 s.
  if (!v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
      v.size() < 6)
    s = std::stoll(v);
  return seconds(std::clamp<int64_t>(s, 1, 10));
}

// Renewal starts when a third of the lifetime, at most 30 days, is left.
int64_t RenewAt(const net::Certificate& cert) {
  int64_t not_before = 0;
  struct tm tm = {};
  // If notBefore cannot be read it stays 0, so the lifetime counts from the epoch and the 30-day
  // cap applies.
  if (ASN1_TIME_to_tm(X509_get0_notBefore(cert.Leaf()), &tm) == 1) not_before = timegm(&tm);
  int64_t lifetime = std::max<int64_t>(cert.NotAfter() - not_before, 0);
  // E.g. a 90-day certificate renews 30 days before expiry, and a 6-day one with 2 days left.
  return cert.NotAfter() - std::min(lifetime / 3, kRenewAtMost);
}

// The roots for the directory: the system's bundle followed by the extra
// file, written beside the cache (they are public).
util::Result<std::string> RootBundle(const std::string& extra, const std::string& dir) {
  // The extra file is required and read up to 1 MiB; the system bundle is optional and read up to
  // 16 MiB, so without it the bundle holds only the extra roots.
  auto added = util::ReadFile(extra, 1 << 20);
  if (!added) return util::Fail(added.error().Wrap("--acme-ca"));
  std::string bundle;
  if (auto system = util::ReadFile(X509_get_default_cert_file(), 16 << 20); system)
    bundle = *system + "\n";
  bundle += *added;
  std::string path = dir + "/acme_roots.pem";
  // The bundle is rewritten on every New, and the client is pointed at this combined file.
  if (auto st = util::ReplaceFile(path, bundle, 0600); !st) return util::Fail(st.error());
  return path;
}

}  // namespace

util::Result<std::unique_ptr<Manager>> Manager::New(Options options) {
  // Lowering first lets ValidHostName and every later name comparison work on one case.
  options.domain = util::ToLowerAscii(options.domain);
  if (!ValidHostName(options.domain))
    return util::Fail("acme: " + util::Quote(options.domain) + " is not a host name");
  if (auto st = util::MakePrivateDir(options.cache_dir); !st) return util::Fail(st.error());
  // All CA traffic, the directory included, uses a 30 s timeout and at least TLS 1.2.
  net::ClientOptions client{.timeout = seconds(30), .min_tls = net::TlsVersion::k12};
  if (!options.ca_file.empty()) {
    auto roots = RootBundle(options.ca_file, options.cache_dir);
    if (!roots) return util::Fail(roots.error());
    client.ca_file = *roots;
  }
  return std::unique_ptr<Manager>(new Manager(std::move(options), std::move(client)));
}

Manager::Manager(Options options, net::ClientOptions client)
    : options_(std::move(options)), http_(std::move(client)) {}

Manager::~Manager() {
  {
    std::lock_guard lock(mu_);
    // stopping_ is set under mu_ so a Pause in progress sees it when woken; Pause then returns
    // false and Order's polling loops end, but a request already under way finishes or times out
    // before the join returns.
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (orderer_.joinable()) orderer_.join();
}

bool Manager::Pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // wait_for with a predicate returns true once stopping_ is set, so the result is inverted: true
  // means the whole wait passed.
  return !stop_cv_.wait_for(lock, d, [&] { return stopping_; });
}

std::shared_ptr<const net::Certificate> Manager::LoadCached() {
  auto pem = util::ReadFile(options_.cache_dir + "/" + options_.domain + ".pem", 1 << 20);
  if (!pem) return nullptr;
  // The file holds the key and then the chain; each reader skips the other.
  auto cert = net::Certificate::FromPem(*pem, *pem);
  // The buffer holds the private key, so it is wiped once parsed, whether parsing worked or not.
  util::Wipe(pem->data(), pem->size());
  // A cached certificate that has expired or does not match the domain is dropped, which makes
  // GetCertificate start an order.
  if (!cert || (*cert)->NotAfter() <= Now() ||
      X509_check_host((*cert)->Leaf(), options_.domain.data(), options_.domain.size(), 0,
                      nullptr) != 1)
    return nullptr;
  return *cert;
}

util::Result<std::shared_ptr<const net::Certificate>> Manager::GetCertificate(
    std::string_view server_name) {
  // options_.domain is already lower-case, so lowering the server name makes the comparison
  // case-insensitive.
  if (util::ToLowerAscii(server_name) != options_.domain)
    return util::Fail("acme: host name " + util::Quote(server_name) + " not allowed");
  std::lock_guard lock(mu_);
  // The cache file is read only on the first call, and under mu_, so concurrent first handshakes
  // load it once.
  if (!cache_read_) {
    cache_read_ = true;
    current_ = LoadCached();
  }
  bool usable = current_ != nullptr && Now() < current_->NotAfter();
  // The || short-circuits, so RenewAt never sees a null current_; usable is passed on so a failed
  // renewal waits the longer retry time.
  if (!usable || Now() >= RenewAt(*current_)) StartOrder(usable);
  if (usable) return current_;
  if (!last_error_.empty()) return util::Fail("acme: no certificate yet: " + last_error_);
  return util::Fail("acme: the certificate for " + options_.domain + " is being obtained");
}

void Manager::StartOrder(bool have_certificate) {
  // Returns with no effect while an order runs, during destruction, or before the retry time of
  // the last failure; retry_after_ starts at the default time point, so it does not hold back the
  // first order.
  if (ordering_ || stopping_ || std::chrono::steady_clock::now() < retry_after_) return;
  ordering_ = true;
  // ordering_ false means any earlier thread has finished its work, so this join waits only for it
  // to exit; assigning to a joinable std::thread would call std::terminate.
  if (orderer_.joinable()) orderer_.join();  // an earlier order that has ended
  orderer_ = std::thread([this, have_certificate] {
    // Order runs without mu_; only its result is stored under the lock.
    auto cert = Order();
    std::lock_guard lock(mu_);
    if (cert) {
      current_ = *cert;
      last_error_.clear();
    } else {
      util::LogLine(cert.error().Message());
      last_error_ = cert.error().Message();
      // One minute after a failed first order, one hour while the old certificate still serves.
      retry_after_ =
          std::chrono::steady_clock::now() + (have_certificate ? kRetryRenewal : kRetryOrder);
    }
    ordering_ = false;
  });
}

util::Result<std::shared_ptr<const net::Certificate>> Manager::ValidationCertificate(
    std::string_view server_name) {
  std::lock_guard lock(mu_);
  // alpn_cert_ is set only while Authorize runs a tls-alpn-01 challenge.
  if (util::ToLowerAscii(server_name) != options_.domain || alpn_cert_ == nullptr)
    return util::Fail("acme: no TLS-ALPN-01 challenge under way for this name");
  return alpn_cert_;
}

bool Manager::HandleChallenge(const net::Request& request, net::Response& response) {
  std::string_view path = request.Path();
  if (!path.starts_with(kChallengePrefix)) return false;
  // Everything after the prefix is taken as the token and looked up as is.
  std::string token(path.substr(kChallengePrefix.size()));
  std::string answer;
  {
    std::lock_guard lock(mu_);
    auto it = http_tokens_.find(token);
    if (it != http_tokens_.end()) answer = it->second;
  }
  // Unknown tokens, and every token when no challenge is under way, get 404 but still count as
  // handled.
  if (answer.empty()) {
    response.Error(404, "404 page not found");
    return true;
  }
  response.status = 200;
  response.SetHeader("Content-Type", "text/plain");
  response.body = answer;
  return true;
}

util::Result<std::string> Manager::Nonce() {
  // A nonce saved from the last response is used once and cleared; only when none is saved is a
  // new one fetched from newNonce, which needs dir_ filled by Account first.
  if (!nonce_.empty()) return std::exchange(nonce_, {});
  auto r = http_.Do({.method = "HEAD", .url = dir_.new_nonce});
  if (!r) return util::Fail(r.error().Wrap("acme: new nonce"));
  std::string n = HeaderOf(*r, "Replay-Nonce");
  if (n.empty()) return util::Fail("acme: new nonce: no Replay-Nonce header");
  return n;
}

util::Result<net::ClientResponse> Manager::Post(const std::string& url, std::string_view payload) {
  for (int attempt = 0;; ++attempt) {
    auto n = Nonce();
    if (!n) return util::Fail(n.error());
    // account_key_ must be set by Account before any Post; an empty kid_ makes SignRequest embed
    // the jwk.
    auto jws = SignRequest(*account_key_, kid_, *n, url, payload);
    if (!jws) return util::Fail(jws.error());
    auto r = http_.Do({.method = "POST",
                       .url = url,
                       .headers = {{"Content-Type", "application/jose+json"}},
                       .body = *jws,
                       .max_body = 1 << 20});
    if (!r) return util::Fail(r.error().Wrap("acme: " + url));
    // Every response, error or not, may carry the next nonce; an empty header leaves nonce_ empty
    // so the next call fetches one.
    nonce_ = HeaderOf(*r, "Replay-Nonce");
    if (r->status < 400) return r;
    auto problem = ParseObject(r->body);
    // A badNonce error is retried once, with the nonce from the error response; a second failure
    // and every other error status return the CA's problem type and detail.
    if (attempt == 0 && r->status == 400 && problem && Text(*problem, "type") == kBadNonce)
      continue;
    return util::Fail("acme: " + url + ": " + Problem(*r));
  }
}

util::Status Manager::Account(Directory& dir) {
  auto r = http_.Do({.url = options_.directory, .max_body = 1 << 20});
  if (!r) return util::Fail(r.error().Wrap("acme: directory"));
  if (r->status != 200) return util::Fail("acme: directory: status " + std::to_string(r->status));
  auto d = ParseObject(r->body);
  if (!d) return util::Fail(d.error().Wrap("acme: directory"));
  // Missing members become empty strings, checked just below.
  dir = {Text(*d, "newNonce"), Text(*d, "newAccount"), Text(*d, "newOrder")};
  if (dir.new_nonce.empty() || dir.new_account.empty() || dir.new_order.empty())
    return util::Fail("acme: directory: newNonce, newAccount or newOrder missing");
  // The account key is loaded or created once per Manager and kept for every later order.
  if (!account_key_) {
    std::string path = options_.cache_dir + "/acme_account.key";
    auto pem = util::ReadFile(path, 1 << 16);
    // Only a missing file leads to a new key; any other read error stops the order, so an
    // unreadable key file is never replaced.
    if (!pem && Is(pem.error(), util::ErrNotExist)) {
      auto key = Key::Generate();
      if (!key) return util::Fail(key.error());
      auto out = key->Pem();
      if (!out) return util::Fail(out.error());
      auto st = util::WriteNewFile(path, *out, 0600);
      // The PEM text is wiped whether or not the write succeeded.
      util::Wipe(out->data(), out->size());
      if (!st) return util::Fail(st.error());
      account_key_ = std::move(*key);
    } else if (!pem) {
      return util::Fail(pem.error());
    } else {
      auto key = Key::FromPem(*pem);
      util::Wipe(pem->data(), pem->size());
      if (!key) return util::Fail(key.error().Wrap(path));
      account_key_ = std::move(*key);
    }
  }
  // Registering again with the same key finds the existing account.
  kid_.clear();
  // With kid_ cleared this request is signed with the jwk header; the Location URL then becomes
  // the kid for every later Post.
  auto a = Post(dir.new_account, R"({"termsOfServiceAgreed":true})");
  if (!a) return util::Fail(a.error());
  kid_ = HeaderOf(*a, "Location");
  if (kid_.empty()) return util::Fail("acme: new account: no Location header");
  return util::Ok();
}

util::Status Manager::Authorize(const std::string& authz_url) {
  auto r = Post(authz_url, "");
  if (!r) return util::Fail(r.error());
  auto authz = ParseObject(r->body);
  if (!authz) return util::Fail(authz.error());
  std::string status = Text(*authz, "status");
  // An authorization already valid, e.g. from an earlier order of the same account, needs no
  // challenge.
  if (status == "valid") return util::Ok();
  if (status != "pending") return util::Fail("acme: authorization is " + status);

  std::string type, url, token;
  if (auto it = authz->find("challenges"); it != authz->end() && it->value().is_array()) {
    for (const auto& c : it->value().as_array()) {
      if (!c.is_object()) continue;
      std::string t = Text(c.as_object(), "type");
      // http-01 wins whatever its place in the list: tls-alpn-01 is taken only while nothing is
      // chosen, and the first http-01 replaces it; among duplicates of one type the first is kept.
      if ((t == "http-01" && type != "http-01") || (t == "tls-alpn-01" && type.empty())) {
        type = t;
        url = Text(c.as_object(), "url");
        token = Text(c.as_object(), "token");
      }
    }
  }
  if (type.empty() || url.empty() || token.empty())
    return util::Fail("acme: the CA offers neither http-01 nor tls-alpn-01");
  // Token, a dot and the account thumbprint; served as the http-01 body or hashed into the
  // tls-alpn-01 certificate.
  std::string key_auth = KeyAuthorization(token, *account_key_);
  if (type == "http-01") {
    std::lock_guard lock(mu_);
    // The answer is published before the challenge is triggered below, so the CA can fetch it at
    // once.
    http_tokens_[token] = key_auth;
  } else {
    auto cert = acme::ValidationCertificate(options_.domain, key_auth);
    if (!cert) return util::Fail(cert.error());
    std::lock_guard lock(mu_);
    alpn_cert_ = *cert;
  }
  // The lambda lets every exit path reach the cleanup below, which withdraws the answer whether
  // the challenge passed or failed.
  auto result = [&]() -> util::Status {
    // Posting {} to the challenge URL asks the CA to start validating.
    if (auto c = Post(url, "{}"); !c) return util::Fail(c.error());
    auto deadline = std::chrono::steady_clock::now() + kPollLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto p = Post(authz_url, "");
      if (!p) return util::Fail(p.error());
      auto a = ParseObject(p->body);
      if (!a) return util::Fail(a.error());
      std::string s = Text(*a, "status");
      if (s == "valid") return util::Ok();
      if (s != "pending") {
        std::string why;
        // The failure message adds the error detail of the chosen challenge type when the CA gives
        // one.
        if (auto it = a->find("challenges"); it != a->end() && it->value().is_array())
          for (const auto& c : it->value().as_array())
            if (c.is_object() && Text(c.as_object(), "type") == type)
              if (auto e = c.as_object().find("error");
                  e != c.as_object().end() && e->value().is_object())
                why = ": " + Text(e->value().as_object(), "detail");
        return util::Fail("acme: " + type + " challenge failed" + why);
      }
      // Polls are paced by Retry-After, 1 to 10 s; a false Pause means the destructor is waiting.
      if (!Pause(RetryAfter(*p))) return util::Fail("acme: stopped");
    }
    return util::Fail("acme: the authorization took too long");
  }();
  std::lock_guard lock(mu_);
  http_tokens_.erase(token);
  alpn_cert_ = nullptr;
  return result;
}

util::Result<std::shared_ptr<const net::Certificate>> Manager::Order() {
  // Account refreshes dir_ and kid_ at the start of every order.
  if (auto st = Account(dir_); !st) return util::Fail(st.error());
  boost::json::object id{{"type", "dns"}, {"value", options_.domain}};
  boost::json::object req{{"identifiers", boost::json::array{id}}};
  auto r = Post(dir_.new_order, boost::json::serialize(req));
  if (!r) return util::Fail(r.error());
  std::string order_url = HeaderOf(*r, "Location");
  auto order = ParseObject(r->body);
  if (!order) return util::Fail(order.error());
  if (order_url.empty()) return util::Fail("acme: new order: no Location header");
  if (auto it = order->find("authorizations"); it != order->end() && it->value().is_array()) {
    for (const auto& a : it->value().as_array()) {
      if (!a.is_string()) continue;
      // Authorizations run one after another, and the first failure ends the order.
      if (auto st = Authorize(std::string(a.as_string())); !st) return util::Fail(st.error());
    }
  }

  // Each order gets a new certificate key; only the account key is reused.
  auto cert_key = Key::Generate();
  if (!cert_key) return util::Fail(cert_key.error());
  auto csr = CertificateRequest(*cert_key, options_.domain);
  if (!csr) return util::Fail(csr.error());
  std::string finalize = Text(*order, "finalize");
  boost::json::object fin{{"csr", util::Base64UrlEncode(util::AsBytes(*csr))}};
  auto deadline = std::chrono::steady_clock::now() + kPollLimit;
  bool finalized = false;
  std::string cert_url;
  // Each pass reads the latest order object: valid yields the certificate URL, invalid fails, the
  // first ready leads to the finalize post, and any other status leads to a paced poll of the
  // order URL, whose answer replaces order.
  while (cert_url.empty()) {
    if (std::chrono::steady_clock::now() > deadline)
      return util::Fail("acme: the order took too long");
    std::string status = Text(*order, "status");
    if (status == "valid") {
      cert_url = Text(*order, "certificate");
      if (cert_url.empty()) return util::Fail("acme: valid order without a certificate");
      break;
    }
    if (status == "invalid") return util::Fail("acme: the order became invalid");
    if (status == "ready" && !finalized) {
      r = Post(finalize, boost::json::serialize(fin));
      finalized = true;
    } else {
      // The wait comes from the last response's Retry-After, 1 to 10 s.
      if (!Pause(r ? RetryAfter(*r) : seconds(1))) return util::Fail("acme: stopped");
      r = Post(order_url, "");
    }
    if (!r) return util::Fail(r.error());
    order = ParseObject(r->body);
    if (!order) return util::Fail(order.error());
  }

  // Fetched with POST-as-GET; the body is the PEM chain.
  auto c = Post(cert_url, "");
  if (!c) return util::Fail(c.error());
  auto key_pem = cert_key->Pem();
  if (!key_pem) return util::Fail(key_pem.error());
  // The chain is parsed with the new key before the file is built, so a chain that does not parse
  // is never cached.
  auto cert = net::Certificate::FromPem(c->body, *key_pem);
  std::string file = *key_pem + c->body;
  util::Wipe(key_pem->data(), key_pem->size());
  if (!cert) {
    util::Wipe(file.data(), file.size());
    return util::Fail(cert.error().Wrap("acme: downloaded chain"));
  }
  // The key comes first and the chain after it, the layout LoadCached reads back on a later run.
  auto st = util::ReplaceFile(options_.cache_dir + "/" + options_.domain + ".pem", file, 0600);
  util::Wipe(file.data(), file.size());
  if (!st) return util::Fail(st.error());
  return cert;
}

}  // namespace acme
