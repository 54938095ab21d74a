// The local mail page server: the person's mail as a web page on the
// loopback address, for one browser. The browser signs in once with a
// one-time token from the link's fragment and keeps a session cookie; every
// page request passes on to the mail client, one at a time, and is answered
// in JSON with short error codes.
//
// Browsers send a host's cookies to every port of it, so a page served from
// another port of 127.0.0.1 receives the session cookie. The cookie alone is
// therefore not enough: the sign-in answer also carries a page key (header
// Ulvane-Page-Key), which the page keeps in its own origin's storage and
// sends back with every /api/ request in the same header. The run ends when the link goes unused for
// two minutes, the page stays silent for thirty, or the caller stops it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "client/client.h"
#include "net/http.h"
#include "net/router.h"
#include "net/server.h"
#include "util/error.h"
#include "util/mutex.h"

namespace ui {

// The codes this server raises beyond the protocol's, with their statuses.
inline constexpr std::string_view kNoSession = "no_session";  // 401
inline constexpr std::string_view kBadToken = "bad_token";    // 401
inline constexpr std::string_view kBadHost = "bad_host";      // 403

// The header of the page key, in the sign-in answer and every /api/ request.
inline constexpr std::string_view kPageKeyHeader = "Ulvane-Page-Key";

// The message of a run whose link went unused (Russian only).
inline constexpr std::string_view kLinkExpired = "Ссылка устарела, запустите ulvane ui заново";

using Clock = std::function<std::chrono::system_clock::time_point()>;

// A fresh sign-in token or session id: 32 random bytes in URL-safe base64
// without padding (43 characters).
std::string NewToken();

// The page server of one run. Requests may come on any number of threads.
class UI {
 public:
  // host is the listening address, "127.0.0.1:<port>": the only Host
  // header accepted. The clock is the system's unless one is given.
  UI(client::Client& c, std::string host, std::string token, Clock now = {});
  UI(const UI&) = delete;
  UI& operator=(const UI&) = delete;

  void ServeHTTP(net::Request& q, net::Response& w);
  // Judges a request that has a body on its header alone, before the body
  // is read: the Host, the route (only sign-in and the write routes take
  // bodies) and, for the write routes, the session and the post guard. False
  // after filling in the refusal.
  bool ScreenBody(const net::Request& q, net::Response& w) EXCLUDES(mu_);
  // How long since the last request with the right Host (or since start).
  std::chrono::system_clock::duration Idle() const EXCLUDES(mu_);
  // Whether the token was redeemed.
  bool Used() const EXCLUDES(mu_);

 private:
  using Operation = void (UI::*)(net::Request& q, net::Response& w);
  // A read route: the session, then the operation under call_mu_.
  void Read(std::string_view pattern, Operation op);
  // A write route: cross-origin check, session, post guard, then the
  // operation under call_mu_.
  void Write(std::string_view pattern, Operation op);
  bool Authed(const net::Request& q) const EXCLUDES(mu_);
  // The post guard: cross-origin check and JSON content type; false when an
  // error was answered.
  bool GuardPost(const net::Request& q, net::Response& w);
  // The body (at most 12 MiB and 64 KiB) parsed as a JSON object; nullopt
  // when an error was answered.
  std::optional<std::string> ReadBody(net::Request& q, net::Response& w);

  void Login(net::Request& q, net::Response& w) EXCLUDES(mu_);
  void Me(net::Request& q, net::Response& w);
  void MailList(net::Request& q, net::Response& w);
  void MailOpen(net::Request& q, net::Response& w);
  void Send(net::Request& q, net::Response& w);
  void Done(net::Request& q, net::Response& w);
  void Delete(net::Request& q, net::Response& w);
  void NotesGet(net::Request& q, net::Response& w);
  void NotesPut(net::Request& q, net::Response& w);
  void ContactList(net::Request& q, net::Response& w);
  void TrustGet(net::Request& q, net::Response& w);
  void TrustPost(net::Request& q, net::Response& w);
  void Verify(net::Request& q, net::Response& w);
  // Runs op on each id of {"ids": [...]}, skipping letters already gone.
  void Each(net::Request& q, net::Response& w,
            const std::function<util::Result<std::string>(int64_t)>& op);

  client::Client& c_;
  const std::string host_;
  const std::string token_;
  const std::string cookie_;
  const Clock now_;
  const std::chrono::system_clock::time_point born_;
  net::Router mux_;
  util::Mutex call_mu_;  // one client operation at a time
  mutable util::Mutex mu_;
  bool used_ GUARDED_BY(mu_) = false;
  std::string sid_ GUARDED_BY(mu_);
  std::string page_key_ GUARDED_BY(mu_);
  std::chrono::system_clock::time_point last_ GUARDED_BY(mu_);
};

// The times of a run; tests shorten them.
struct Timing {
  std::chrono::milliseconds tick{std::chrono::minutes(1)};  // how often idleness is looked at
  std::chrono::milliseconds link_life{std::chrono::minutes(2)};
  std::chrono::milliseconds idle_limit{std::chrono::minutes(30)};
  Clock now;  // the page server's clock; empty for the system's
};

class Listener;

// Serves the page on the listener until stop is requested or the page was
// idle for the idle limit (both Ok), the link went unused for its lifetime
// (kLinkExpired), or serving failed (its error, at once). on_link is called
// once with "http://127.0.0.1:<port>/#<token>" when serving has begun. On
// the first three ways out the server is shut down, letting open requests
// finish for up to 5 seconds.
util::Status Serve(std::stop_token stop, client::Client& c, Listener listener,
                   const std::function<void(const std::string&)>& on_link,
                   const Timing& timing = {});

// A listening socket on the loopback address with the page server's HTTP
// settings, not yet serving.
class Listener {
 public:
  // Listens at "127.0.0.1:<port>" (0: any free port).
  static util::Result<Listener> Listen(uint16_t port);
  uint16_t Port() const { return server_->Port(); }

 private:
  friend util::Status Serve(std::stop_token, client::Client&, Listener,
                            const std::function<void(const std::string&)>&, const Timing&);
  struct Slot {
    UI* ui = nullptr;  // set before serving starts
  };
  Listener(std::unique_ptr<net::Server> server, std::shared_ptr<Slot> slot)
      : server_(std::move(server)), slot_(std::move(slot)) {}

  std::unique_ptr<net::Server> server_;
  std::shared_ptr<Slot> slot_;
};

}  // namespace ui
