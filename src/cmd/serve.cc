// The serve command: checks its settings, opens the database and serves the
// mail server over HTTPS (TLS 1.3, key exchange X25519MLKEM768 only) until a
// listener fails.
#include "cmd/serve.h"
#include "cmd/stop_signals.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "acme/manager.h"
#include "api/address.h"
#include "cmd/db_flags.h"
#include "cmd/commands.h"
#include "cmd/dispatch.h"
#include "cmd/flags.h"
#include "cmd/i18n.h"
#include "cmd/size.h"
#include "net/certificate.h"
#include "net/server.h"
#include "server/server.h"
#include "server/store.h"
#include "util/log.h"
#include "util/memory.h"
#include "util/text.h"

namespace cmd {
namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;

// The client reads no more letters of one box than this.
constexpr int64_t kMaxBoxLetters = 10000;

// Each flag definition stores its default here at once, so ttl and box_letters hold values before
// parsing. The three Size fields start at 100 << 20 = 104857600, 2 << 20 and 4 << 20 bytes, and
// Var takes those starting values as the defaults.
struct ServeFlags {
  DbFlags db;
  std::string name, domain, cert, key, listen, certs, admins, acme_directory, acme_ca;
  nanoseconds ttl;
  int64_t box_letters;
  Size box_limit{100 << 20}, letter_limit{2 << 20}, request_limit{4 << 20};
};

FlagSet ServeFlagSet(ServeFlags& f) {
  FlagSet fs("serve");
  fs.String(&f.name, "name", "",
            Tr("server name: a domain, the part of the address after @, e.g. "
               "example.org (required)",
               "имя сервера — домен, часть адреса после @, например example.org "
               "(обязательно)"));
  fs.String(&f.domain, "domain", "", Tr("server domain (required)", "домен сервера (обязательно)"));
  fs.String(
      &f.cert, "cert", "",
      Tr("certificate file instead of Let's Encrypt", "файл сертификата вместо Let's Encrypt"));
  fs.String(&f.key, "key", "", Tr("certificate key file", "файл ключа сертификата"));
  AddDbFlags(fs, f.db);
  fs.String(&f.listen, "listen", ":443",
            Tr("HTTPS address (another port only with your own certificate)",
               "адрес HTTPS (другой порт — только со своим сертификатом)"));
  fs.String(&f.certs, "certs", "certs",
            Tr("folder for Let's Encrypt certificates (keep it between runs)",
               "папка для сертификатов Let's Encrypt (постоянная)"));
  // 720h is 30 days, matching the age limit of the client that the help text names.
  fs.Duration(&f.ttl, "ttl", hours(720),
              Tr("letter lifetime, e.g. 720h (= 30 days); the program on the "
                 "person's computer rejects letters older than 30 days",
                 "срок жизни писем, например 720h (= 30 дней); программа на "
                 "компьютере человека не принимает письма старше 30 дней"));
  fs.Var(&f.box_limit, "box-limit",
         Tr("mailbox size limit (default 100MB)", "лимит ящика (по умолчанию 100MB)"));
  // The default equals kMaxBoxLetters, the upper bound CmdServe enforces.
  fs.Int(&f.box_letters, "box-letters", 10000,
         Tr("largest number of letters in one mailbox; extra ones are evicted as "
            "on size overflow",
            "наибольшее число писем в одном ящике; лишние вытесняются как при "
            "переполнении по объёму"));
  fs.Var(&f.letter_limit, "letter-limit",
         Tr("letter size limit; notes up to 2x this (with escaping) (default 2MB)",
            "предел письма; заметки — до 2× этого (с учётом экранирования) "
            "(по умолчанию 2MB)"));
  fs.Var(&f.request_limit, "request-limit",
         Tr("request size limit (default 4MB)", "предел запроса (по умолчанию 4MB)"));
  fs.String(&f.admins, "admins", "",
            Tr("administrator mailboxes, comma separated: the /admin web page is "
               "enabled for them (off by default)",
               "ящики администраторов через запятую: для них включается "
               "веб-админка /admin (по умолчанию выключена)"));
  fs.String(&f.acme_directory, "acme-directory", std::string(acme::kLetsEncrypt),
            Tr("ACME directory URL of the certificate authority (for testing or staging)",
               "адрес каталога ACME удостоверяющего центра (для проверки или staging)"));
  fs.String(&f.acme_ca, "acme-ca", "",
            Tr("extra root certificate (PEM file) trusted for the ACME directory",
               "дополнительный корневой сертификат (файл PEM) для каталога ACME"));
  return fs;
}

// The mail server's clock; empty for the system's.
server::Clock& ServerClock() {
  // A function-local static, made on first use. SetServerClockForTesting replaces it, and CmdServe
  // hands it to server::New, so a replacement must come before serve starts.
  static server::Clock clock;
  return clock;
}

// How long a response may take to write, or a long download may go without
// a byte moving; only test programs shorten it.
std::chrono::milliseconds& WriteLimit() {
  // Read when CmdServe fills the HTTPS timeouts, so it takes effect only if it is set before that.
  static std::chrono::milliseconds limit = std::chrono::seconds(120);
  return limit;
}

// The plain HTTP listener of ACME is on ":80"; only test programs move it.
std::string& Port80Address() {
  static std::string address = ":80";
  return address;
}

// Lets this process open as many files as it may: connections are files,
// and services often start with a low soft limit.
void RaiseOpenFilesLimit() {
  // Only the soft limit is raised, and only up to the hard limit, which an unprivileged process
  // may do. A failure of getrlimit or setrlimit is ignored, and the server runs with the limit it
  // already has.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// The port-80 handler: ACME HTTP-01 answers, and a 302 to the HTTPS site with
// the same path and query for everything else.
net::Handler Port80Handler(acme::Manager& m, std::string domain) {
  // The manager is captured by reference, so it must outlive the port-80 server. In CmdServe,
  // acme_manager is declared before port80, is destroyed after it, and port80 is closed and joined
  // before return.
  return [&m, domain = std::move(domain)](net::Request& q, net::Response& w) {
    // A challenge request is answered entirely by the manager, and no redirect is added.
    if (m.HandleChallenge(q, w)) return;
    // An absolute-form target keeps its path and query; "*" has neither.
    std::string_view path = q.Path(), query = q.RawQuery();
    std::string location = "https://" + domain;
    if (path.starts_with("/")) {
      location += path;
      if (!query.empty()) {
        location += '?';
        location += query;
      }
    } else {
      location += "/";
    }
    w.status = 302;
    w.SetHeader("Location", location);
  };
}

// Listener failures; room for one per listener, so no listener ever waits.
class ErrorQueue {
 public:
  // Once two errors are held, later ones are dropped but the waiter is still woken. The lock lets
  // the listener threads and the stop callback call this concurrently.
  void Put(util::Error err) {
    std::lock_guard lock(mu_);
    if (errors_.size() < 2) errors_.push_back(std::move(err));
    ready_.notify_one();
  }
  // Blocks until an error is queued and takes the oldest. CmdServe calls it once, so the first
  // failure or stop decides how serve ends.
  util::Error Wait() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return !errors_.empty(); });
    util::Error err = std::move(errors_.front());
    errors_.pop_front();
    return err;
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<util::Error> errors_;
};

// The stop the administrator asked for (SIGTERM, or Ctrl-C).
const util::Error kStopped = util::Error::Sentinel("stopped");

// Records this server's settings in the database, or compares them with
// what another server process on it recorded first: a different mail
// domain is refused (one database serves one domain), different limits are
// logged, since the processes would keep boxes to different limits.
util::Status AgreeWithOtherServers(server::Store& store, const ServeFlags& f,
                                   const std::string& name) {
  // All settings are compared as text, with ttl in whole seconds and limits in bytes; the default
  // ttl of 720h is recorded as "2592000".
  std::map<std::string, std::string> ours = {
      {"name", name},
      {"ttl", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(f.ttl).count())},
      {"box_limit", std::to_string(f.box_limit.Bytes())},
      {"box_letters", std::to_string(f.box_letters)},
      {"letter_limit", std::to_string(f.letter_limit.Bytes())},
  };
  auto recorded = store.RecordSettings(ours);
  if (!recorded) return util::Fail(recorded.error());
  for (const auto& [setting, value] : ours) {
    const std::string& first = recorded->at(setting);
    // A setting equal to the first recorded one is skipped. Only a differing name stops startup,
    // and each other difference logs one warning.
    if (first == value) continue;
    if (setting == "name") {
      return util::Fail(Tr("the database serves the mail domain " + first + ", not " + value +
                               " (--name): one database serves one domain",
                           "база обслуживает почтовый домен " + first + ", а не " + value +
                               " (--name): одна база — один домен"));
    }
    util::LogLine(Tr("warning: another server on this database runs with " + setting + " " +
                         first + ", this one with " + value,
                     "внимание: другой сервер на этой базе работает с " + setting + " " +
                         first + ", этот — с " + value));
  }
  return util::Ok();
}

}  // namespace

// Read when the port-80 listener opens, so this must be called before CmdServe.
void SetPort80AddressForTesting(std::string address) { Port80Address() = std::move(address); }

void SetWriteLimitForTesting(std::chrono::milliseconds limit) { WriteLimit() = limit; }

void SetServerClockForTesting(std::function<std::chrono::system_clock::time_point()> clock) {
  ServerClock() = std::move(clock);
}

util::Status CmdServe(const std::vector<std::string>& args) {
  ServeFlags f;
  FlagSet fs = ServeFlagSet(f);
  // Positional arguments pass ParseFlags but are not used.
  if (auto positional = ParseFlags(fs, args); !positional) return util::Fail(positional.error());

  if (f.name.empty() || f.domain.empty())
    return util::Fail(Tr("--name and --domain are required", "нужны --name и --domain"));
  // The trimmed, lowercased form is what is checked, recorded in the database and given to the
  // server: " Example.ORG " becomes "example.org".
  std::string name = util::ToLowerAscii(util::TrimSpace(f.name));
  if (!api::IsDomain(name)) {
    return util::Fail(
        Tr("--name: a domain is needed, e.g. example.org (Latin letters, digits, \"-\" and dots, "
           "at least two parts)",
           "--name: нужен домен, например example.org (латинские буквы, цифры, «-» и точки, не "
           "меньше двух частей)"));
  }
  // Both or neither are allowed: with both, the files are used, and with neither, certificates
  // come from ACME.
  if (f.cert.empty() != f.key.empty())
    return util::Fail(Tr("--cert and --key go together", "--cert и --key задаются вместе"));
  // A ttl of 30s, for instance, is refused here.
  if (f.ttl < std::chrono::minutes(1))
    return util::Fail(Tr("--ttl is too small", "--ttl слишком мал"));
  // Both 0 and 10001 are refused; 1 through 10000 pass.
  if (f.box_letters < 1 || f.box_letters > kMaxBoxLetters) {
    std::string most = std::to_string(kMaxBoxLetters);
    return util::Fail(Tr(
        "--box-letters must be from 1 to " + most + ": the program on the computer reads no more",
        "--box-letters должно быть от 1 до " + most +
            ": больше программа на компьютере не читает"));
  }
  if (auto st = CheckLimits(f.box_limit.Bytes(), f.letter_limit.Bytes(), f.request_limit.Bytes());
      !st)
    return st;
  auto admins = ParseAdmins(f.admins, name);
  if (!admins) return util::Fail(admins.error());

  // Before the store and the server, which start threads of their own.
  ErrorQueue errors;
  // A stop puts kStopped into the same queue as listener failures, so it ends the wait below and
  // the same closing and joining run.
  StopSignals stop_signals([&errors] { errors.Put(kStopped); });

  RaiseOpenFilesLimit();
  util::LimitAllocatorArenas(4);
  util::MapBlocksFrom(size_t{128} << 10);

  auto store = OpenDb(f.db, true);
  if (!store) return util::Fail(store.error());
  // Runs before the handler and listeners exist, so a database that serves another domain stops
  // startup with no port opened.
  if (auto agreed = AgreeWithOtherServers(**store, f, name); !agreed) return agreed;

  // Shared by the TLS callbacks, which store a certificate's NotAfter, and by the config, which
  // reads it. It stays 0 until a certificate is loaded or fetched.
  auto expiry = std::make_shared<std::atomic<int64_t>>(0);
  server::Config cfg{
      .domain = f.domain,
      .ttl = std::chrono::duration_cast<std::chrono::seconds>(f.ttl),
      .box_limit = f.box_limit.Bytes(),
      .box_letters = f.box_letters,
      .letter_limit = f.letter_limit.Bytes(),
      .request_limit = f.request_limit.Bytes(),
      .name = name,
      .admins = std::move(*admins),
      .version = std::string(Version()),
      .cert_expiry = [expiry] { return expiry->load(); },
  };
  auto handler = server::New(std::move(*store), std::move(cfg), ServerClock());

  net::ServerOptions options;
  options.handler = handler->AsHandler();
  // The raw pointer stays valid because handler is declared before the HTTPS server and is
  // destroyed after it.
  options.never_blocks = [h = handler.get()](const net::Request& q) { return h->NeverBlocks(q); };
  options.timeouts = {.header = std::chrono::seconds(10),
                      .read = std::chrono::seconds(120),
                      .write = WriteLimit(),
                      .idle = std::chrono::seconds(120)};
  // A negative count is clamped to 0 before the cast to size_t, where -1 would otherwise become
  // the largest size_t.
  options.body_limit = static_cast<size_t>(std::max<int64_t>(f.request_limit.Bytes(), 0));
  std::unique_ptr<acme::Manager> acme_manager;
  std::unique_ptr<net::Server> port80;
  std::thread port80_serving;
  if (!f.cert.empty()) {
    auto cert = net::Certificate::Load(f.cert, f.key);
    if (!cert) return util::Fail(cert.error());
    // With its own certificate the expiry is known at once and never changes, and the callback
    // returns that same certificate for any server name.
    expiry->store((*cert)->NotAfter());
    options.tls = net::TlsOptions{
        .certificate = [cert = *cert](std::string_view)
            -> util::Result<std::shared_ptr<const net::Certificate>> { return cert; }};
  } else {
    auto m = acme::Manager::New({.directory = f.acme_directory,
                                 .ca_file = f.acme_ca,
                                 .cache_dir = f.certs,
                                 .domain = f.domain});
    if (!m) return util::Fail(m.error());
    acme_manager = std::move(*m);
    acme::Manager* am = acme_manager.get();
    options.tls = net::TlsOptions{
        .certificate =
            [am, expiry](std::string_view server_name) {
              // Each handshake asks the manager for the certificate and refreshes expiry on
              // success, so a renewed certificate's date is seen from the next connection on.
              auto cert = am->GetCertificate(server_name);
              if (cert) expiry->store((*cert)->NotAfter());
              return cert;
            },
        .acme_tls_alpn =
            [am](std::string_view server_name) { return am->ValidationCertificate(server_name); }};
    net::ServerOptions plain;
    plain.handler = Port80Handler(*am, util::ToLowerAscii(f.domain));
    plain.timeouts = {.header = std::chrono::seconds(10),
                      .read = std::chrono::seconds(30),
                      .write = std::chrono::seconds(30),
                      .idle = std::chrono::seconds(120)};
    // Port 80 only answers challenges and redirects, so request bodies there are capped at 64 KiB.
    plain.body_limit = 65536;
    auto listening = net::Server::Listen(Port80Address(), std::move(plain));
    // A failure to listen on port 80 is queued rather than returned. The HTTPS listener is still
    // tried, and Wait then returns this error at once.
    if (listening) {
      port80 = std::move(*listening);
      port80_serving = std::thread([&errors, server = port80.get()] {
        auto st = server->Serve();
        // A Serve that returns without an error still ends this listener and is reported as
        // closed.
        util::Error err = st ? util::Error("server closed") : st.error();
        errors.Put(err.Wrap(Tr("port 80", "порт 80")));
      });
    } else {
      errors.Put(listening.error().Wrap(Tr("port 80", "порт 80")));
    }
  }

  util::LogLine(Tr("ulvane: server " + name + " on " + f.domain,
                   "ulvane: сервер " + name + " на " + f.domain));

  auto https = net::Server::Listen(f.listen, std::move(options));
  std::thread serving;
  if (https) {
    // The lambda captures locals by reference, which holds because the thread is joined before
    // CmdServe returns.
    serving = std::thread([&] {
      auto st = (*https)->Serve();
      errors.Put(st ? util::Error("https: server closed") : st.error());
    });
  } else {
    errors.Put(https.error());
  }
  util::Error err = errors.Wait();
  // Both listeners are closed before either thread is joined, since each thread runs until its
  // Serve call returns.
  if (https) (*https)->Close();
  if (port80) port80->Close();
  if (serving.joinable()) serving.join();
  if (port80_serving.joinable()) port80_serving.join();
  // Only a stop counts as success; any listener failure, including a clean close, is returned as
  // the command's error.
  if (Is(err, kStopped)) {
    util::LogLine(Tr("ulvane: server stopped", "ulvane: сервер остановлен"));
    return util::Ok();
  }
  return util::Fail(std::move(err));
}

}  // namespace cmd
