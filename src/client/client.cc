/*
 * Builds the mail client. It reads the user's key, finds or checks the server's base URL, and
 * sends signed HTTPS requests whose failures come back as errors carrying a protocol code and a
 * Russian message. Client::New resolves and loads the key, discovers the server from the key's
 * address when no URL is given, and sets the TLS options. DoRequest then signs each call over the
 * base URL's path plus the call's path, and caps the answer size according to the call.
 */
#include "client/client.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>

#include "api/codes.h"
#include "client/clock.h"
#include "client/senders.h"
#include "keys/request.h"
#include "util/files.h"
#include "util/openssl.h"
#include "util/text.h"

namespace client {
namespace {

// Caps on answer bodies: 64 KiB for most calls and for every error body, 16 MiB for the calls
// AnswerLimit picks, and 4 KiB for the discovery document.
constexpr size_t kSmallAnswer = 65536;
constexpr size_t kLargeAnswer = 16777216;
constexpr size_t kDiscoveryAnswer = 4096;

constexpr std::string_view kKeyChangedPrefix = "У ";
constexpr std::string_view kKeyChangedSuffix =
    " сменился ключ. Если вы не знаете почему — уточните у владельца ящика лично";

// The parts of an absolute URL "scheme://[user@]host[:port][/path][?query][#fragment]",
// or of an opaque one "scheme:rest".
struct UrlParts {
  std::string scheme;  // lower case
  // True for "scheme:rest" where rest does not start with "/", such as "mailto:x". In that case
  // path holds rest and host stays empty.
  bool opaque = false;
  bool has_user = false;
  std::string host;  // with port
  std::string path;
  bool has_query = false;
  bool has_fragment = false;
};

bool SchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

// Reads an absolute URL; fails on a text without a scheme, with control
// characters or blanks, or with characters a host cannot hold.
std::optional<UrlParts> ParseURL(std::string_view text) {
  for (char c : text) {
    // Any blank, control byte or DEL anywhere refuses the whole text. Bytes above 0x7f pass here
    // but are refused later if they fall in the host.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  UrlParts u;
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (size_t i = 0; i < colon; ++i) {
    if (!SchemeChar(text[i], i == 0)) return std::nullopt;
  }
  u.scheme = util::ToLowerAscii(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  // The fragment is cut first, so a "?" after "#" belongs to the fragment, not to a query.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.has_fragment = true;
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.has_query = true;
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("//")) {
    // Without "//" there is no host: "https:/x" gives a non-opaque URL with path "/x" and an empty
    // host, which callers refuse.
    u.opaque = !rest.starts_with("/");
    u.path = std::string(rest);
    return u;
  }
  rest.remove_prefix(2);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  u.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    u.has_user = true;
    authority = authority.substr(at + 1);
  }
  for (char c : authority) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_' || c == ':' || c == '[' || c == ']' || c == '~' ||
              c == '%';
    if (!ok) return std::nullopt;
  }
  u.host = std::string(authority);
  return u;
}

util::Error ApiError(std::string_view code, std::string message) {
  return util::Error(std::move(message), std::string(code));
}

// The Russian message of a failure answer's code.
std::string FailureMessage(std::string_view code, std::string_view path) {
  if (code == api::kClock) return "Часы на вашем компьютере отстают или спешат";
  if (code == api::kNotFound) return "Письма с таким номером нет";
  if (code == api::kRestarted)
    return "Сервер почты только что перезапустился, повторите запрос через минуту";
  // too_large is the only code whose text depends on the call: notes paths get the notes message,
  // and every other path gets the letter one.
  if (code == api::kTooLarge) {
    return path.starts_with("/api/notes") ? "Заметки слишком большие, сократите их"
                                          : "Письмо слишком большое, сократите текст";
  }
  if (code == api::kBadRequest) return "Сервер почты отклонил запрос как неверный";
  if (code == api::kNoRecipient) return "Такого получателя нет";
  if (code == api::kUnauthorized) return "Ваш ключ не зарегистрирован на этом сервере";
  if (code == api::kNotesConflict) return "Заметки изменились, перечитайте и повторите";
  return "Ошибка на сервере почты";
}

// The refusal of a request's time: with both clocks when the answer carries
// a date, else the plain message. here is this computer's clock as the answer
// arrived.
util::Error ClockError(const net::Headers& headers, int64_t here) {
  auto date = headers.find("Date");
  // A missing or unparseable Date header falls back to the plain clock message, with no clocks
  // attached.
  auto server = date == headers.end() ? std::nullopt : ParseHttpDate(date->second);
  if (!server) return ApiError(api::kClock, FailureMessage(api::kClock, ""));
  util::Clocks clocks{.here = here, .server = *server};
  return ApiError(api::kClock, ClockGapMessage(clocks)).WithClocks(clocks);
}

// How many bytes a success answer of this call may have.
size_t AnswerLimit(std::string_view method, std::string_view path) {
  // Only listing pages (the path with a query), the notes path and a GET of one letter get the
  // large cap. A DELETE of "/api/letters/5" gets the small one, since its method is not GET.
  if (path.starts_with("/api/letters?") || path == "/api/notes" ||
      (method == "GET" && path.starts_with("/api/letters/")))
    return kLargeAnswer;
  return kSmallAnswer;
}

// Whether the file holds at least one PEM certificate.
bool HasCertificate(const std::string& pem) {
  // Reads from memory and checks only that a first certificate parses, not its validity or the
  // rest of the file.
  util::UniquePtr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return false;
  util::UniquePtr<X509> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  return cert != nullptr;
}

}  // namespace

util::Error KeyChangedError(std::string_view address) {
  // The address appears inside the message and also as a separate field of the error, under code
  // kKeyChanged.
  return util::Error(
             std::string(kKeyChangedPrefix) + std::string(address) + std::string(kKeyChangedSuffix),
             std::string(kKeyChanged))
      .WithAddress(std::string(address));
}

const std::string& BadActionMessage() {
  static const std::string kMessage = [] {
    std::string m = "Цель письма должна быть одной из трёх: ";
    for (size_t i = 0; i < seal::kActions.size(); ++i) {
      if (i > 0) m += ", ";
      m += seal::kActions[i];
    }
    return m;
  }();
  return kMessage;
}

util::Result<net::ClientOptions> TlsConfig(std::string_view ca_file) {
  net::ClientOptions options;
  options.timeout = std::chrono::seconds(120);
  options.min_tls = net::TlsVersion::k13;
  options.groups = "X25519MLKEM768";
  // An empty ca_file leaves options.ca_file unset. A given file must be readable and hold a
  // parseable certificate, but only its path is passed on.
  if (!ca_file.empty()) {
    std::string path(ca_file);
    auto pem = util::ReadFile(path);
    if (!pem) return util::Fail(pem.error());
    if (!HasCertificate(*pem)) return util::Fail("в файле " + path + " нет сертификатов");
    options.ca_file = path;
  }
  return options;
}

util::Result<std::string> Discover(std::string_view address, std::string_view ca_file) {
  std::string name = api::ServerName(address);
  // The name must pass IsDomain, which also holds it to lower case, before any network call.
  if (!api::IsDomain(name))
    return util::Fail("Укажите --server: имя сервера " + name + " не является доменом");
  auto options = TlsConfig(ca_file);
  if (!options) return util::Fail(options.error());
  // Loosens the strict options for this one request: a shorter timeout, TLS 1.2 allowed, and no
  // group restriction.
  options->timeout = std::chrono::seconds(10);
  options->min_tls = net::TlsVersion::k12;
  options->groups.clear();
  auto fail = [&](std::string_view reason) {
    return util::Fail("Не удалось найти сервер по имени " + name + ": " + std::string(reason) +
                      ". Укажите --server");
  };
  net::ClientRequest request;
  request.url = "https://" + name + "/.well-known/ulvane";
  request.max_body = kDiscoveryAnswer;
  auto answer = net::HttpClient(*options).Do(request);
  if (!answer) return fail(request.url + " не отвечает");
  return WellKnownServer(name, answer->status, answer->body);
}

util::Result<std::string> WellKnownServer(std::string_view name, int status,
                                          std::string_view body) {
  auto fail = [&](std::string_view reason) {
    return util::Fail("Не удалось найти сервер по имени " + std::string(name) + ": " +
                      std::string(reason) + ". Укажите --server");
  };
  if (status != 200) return fail("ответ " + std::to_string(status));
  api::WellKnown doc;
  if (body.size() > kDiscoveryAnswer || !api::FromJSON(body, &doc)) return fail("непонятный ответ");
  // The answer's name is lowered and then compared with name as given.
  if (util::ToLowerAscii(doc.name) != name) return fail("в ответе другое имя сервера");
  auto server = ParseURL(doc.server);
  if (!server || server->scheme != "https" || server->opaque || server->host.empty() ||
      server->has_user || (!server->path.empty() && server->path != "/") || server->has_query ||
      server->has_fragment)
    return fail("в ответе неверный адрес сервера (нужен https://хост без пути)");
  return "https://" + server->host;
}

util::Result<Client> Client::New(std::string_view server_url, std::string_view key_file,
                                 std::string_view ca_file) {
  std::string path(key_file);
  if (path.empty()) {
    auto def = keys::DefaultKey();
    if (!def) return util::Fail(def.error());
    path = *def;
  }
  auto secret = keys::Load(path);
  // A missing key file gets a hint naming the join command. Any other load error is wrapped with
  // the path.
  if (!secret) {
    if (Is(secret.error(), util::ErrNotExist))
      return util::Fail("нет ключа " + path + ": создайте его командой ulvane join имя@домен");
    return util::Fail(secret.error().Wrap("ключ " + path));
  }
  std::string url(server_url);
  if (url.empty()) {
    auto found = Discover(secret->Address(), ca_file);
    if (!found) return util::Fail(found.error());
    url = *found;
  }
  auto parts = ParseURL(url);
  // Unlike a discovered URL, a given one may carry a path, which becomes the base that
  // RequestTarget prepends.
  if (!parts || parts->scheme != "https" || parts->opaque || parts->host.empty())
    return util::Fail("неверный --server " + util::Quote(url) +
                      ": нужен адрес вида https://mail.example.org");
  auto domain = keys::ServerDomain(url);
  if (!domain) return util::Fail(domain.error());
  auto options = TlsConfig(ca_file);
  if (!options) return util::Fail(options.error());
  auto dir = keys::DefaultDir();
  if (!dir) return util::Fail(dir.error());
  while (url.ends_with('/')) url.pop_back();
  return Client(std::move(*secret), std::move(url), std::move(*domain), std::move(*dir),
                std::move(*options));
}

// The request target of path: the base URL's own path, then path.
util::Result<std::string> Client::RequestTarget(std::string_view path) const {
  auto parts = ParseURL(url_);
  if (!parts) return util::Fail("server URL does not parse");
  return parts->path + std::string(path);
}

util::Result<std::string> Client::DoRequest(std::string_view method, std::string_view path,
                                            const std::optional<std::string>& body) const {
  // A call without a body signs and sends an empty payload. Only a call with a body gets
  // Content-Type, which is set before signing and then copied, with the headers the signing adds,
  // into the sent request.
  std::string payload = body.value_or(std::string());
  auto unavailable = [] { return ApiError(kUnavailable, "Сервер почты недоступен"); };
  auto target = RequestTarget(path);
  if (!target) return util::Fail(unavailable());
  keys::Request signed_request{std::string(method), *target, {}};
  if (body) signed_request.SetHeader("Content-Type", "application/json");
  if (auto s =
          keys::SignRequest(secret_, signed_request, address_, domain_, util::AsBytes(payload));
      !s)
    return util::Fail(s.error());

  net::ClientRequest request;
  request.method = std::string(method);
  request.url = url_ + std::string(path);
  request.headers = signed_request.headers;
  request.body = std::move(payload);
  size_t limit = AnswerLimit(method, path);
  request.max_body = limit;
  auto answer = http_.Do(request);
  if (!answer) return util::Fail(unavailable());

  // Every status of 300 or more, redirects included, is handled as a failure.
  if (answer->status < 300) {
    if (answer->body.size() > limit)
      return util::Fail(ApiError(kBadResponse, "Сервер почты прислал непонятный ответ"));
    return std::move(answer->body);
  }
  api::Error doc;
  // An error body over 64 KiB, not JSON, or with a code outside kCodes ends up as internal.
  if (answer->body.size() > kSmallAnswer || !api::FromJSON(answer->body, &doc)) doc.error.clear();
  std::string code = api::StatusOf(doc.error) ? doc.error : std::string(api::kInternal);
  // Only the clock code gets the clocks of both sides, with this computer's time taken as the
  // answer is handled.
  if (code == api::kClock) return util::Fail(ClockError(answer->headers, UnixNow()));
  return util::Fail(ApiError(code, FailureMessage(code, path)));
}

util::Result<std::pair<std::string, keys::Public>> Client::ServerKey(
    std::string_view address) const {
  auto raw = DoRequest("GET", "/api/key/" + std::string(address), std::nullopt);
  if (!raw) return util::Fail(raw.error());
  auto bad = [] {
    return util::Fail(ApiError(kBadResponse, "Сервер почты прислал непонятный ответ"));
  };
  api::KeyResponse answer;
  if (!api::FromJSON(*raw, &answer)) return bad();
  // The answer must name exactly the address asked for, byte for byte, and carry a key that
  // parses; otherwise the result is kBadResponse.
  if (answer.address != address) return bad();
  auto key = keys::ParsePublic(answer.key);
  if (!key) return bad();
  return std::pair<std::string, keys::Public>(std::move(answer.key), std::move(*key));
}

util::Result<std::string> Client::AdminURL() const {
  auto target = RequestTarget("/admin/login");
  if (!target) return util::Fail(target.error());
  keys::Request request{"POST", *target, {}};
  if (auto s = keys::SignRequest(secret_, request, address_, domain_, {}); !s)
    return util::Fail(s.error());
  std::string fields;
  // The five signature header values, in this fixed order and joined by "~", form the fragment
  // after "/admin#". A fragment is not sent with the page request itself.
  for (std::string_view name : {keys::kAddressHeader, keys::kTimeHeader, keys::kNonceHeader,
                                keys::kSigMldsaHeader, keys::kSigEd25519Header}) {
    if (!fields.empty()) fields += '~';
    fields += request.Header(name);
  }
  return url_ + "/admin#" + fields;
}

client::Info Client::Info() const {
  client::Info info;
  info.address = address_;
  info.server = server_;
  info.key = secret_.Public().String();
  info.fingerprint = keys::Fingerprint(info.key);
  info.join = secret_.PublicLine();
  return info;
}

}  // namespace client
