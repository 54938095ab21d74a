#include "ui/ui.h"

#include <openssl/crypto.h>

#include <boost/json.hpp>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "api/codes.h"
#include "util/encoding.h"
#include "util/json_lenient.h"
#include "util/random.h"
#include "web/web.h"

namespace ui {
namespace {

namespace json = boost::json;

// 12 MiB plus 64 KiB, that is 12,648,448 bytes; used both as the server's body limit and by
// ReadBody.
constexpr size_t kBodyLimit = (12 << 20) + (64 << 10);
// What all connections together may buffer: a few letters being sent at
// once, as fits a helper on a person's computer.
constexpr size_t kBufferBudget = size_t{64} << 20;
// The largest "ids" list Each accepts; an empty list is refused as well.
constexpr size_t kMostIds = 500;

// The codes of this server and of the mail client that the protocol's list
// lacks, with their statuses.
struct LocalCode {
  std::string_view code;
  int status;
};
// Consulted by StatusOf only after the protocol's own list has no entry for a code.
constexpr LocalCode kLocalCodes[] = {
    {kNoSession, 401},
    {kBadToken, 401},
    {kBadHost, 403},
    {client::kUnavailable, 502},
    {client::kBadResponse, 502},
    {client::kBadSignature, 422},
    {client::kKeyChanged, 409},
    {client::kRepeated, 409},
    {client::kSecret, 400},
    {client::kNoSubject, 400},
    {client::kBadAction, 400},
    {client::kBadFingerprint, 400},
};

// Protocol codes win over local ones; an unknown code gives nullopt, which Fail and FailErr turn
// into an internal 500.
std::optional<int> StatusOf(std::string_view code) {
  if (auto status = api::StatusOf(code)) return status;
  for (const LocalCode& c : kLocalCodes)
    if (c.code == code) return c.status;
  return std::nullopt;
}

// Always status 200; the marshalled JSON ends with a newline.
void Reply(net::Response& w, const json::value& v) {
  w.status = 200;
  w.SetHeader("Content-Type", "application/json");
  w.body = util::json::Marshal(v) + "\n";
}

// The body carries only codes with a known status, so an unknown code is replaced by
// api::kInternal with 500 rather than sent with a guessed status.
void Fail(net::Response& w, std::string_view code) {
  auto status = StatusOf(code);
  if (!status) {
    code = api::kInternal;
    status = 500;
  }
  w.status = *status;
  w.SetHeader("Content-Type", "application/json");
  w.body = util::json::Marshal(json::object{{"error", code}}) + "\n";
}

// The answer to an error of a client operation: its code, with the
// colleague's address for a changed key, the first number for a letter
// served again, and both clocks (Unix seconds "here" and "server") for a
// refused request time when the mail server's answer was dated; errors
// without a code are internal.
void FailErr(net::Response& w, const util::Error& err) {
  json::object answer{{"error", err.Code()}};
  if (err.Code() == client::kKeyChanged) {
    answer["address"] = err.Address();
  } else if (err.Code() == client::kRepeated) {
    answer["first"] = err.Letter();
  } else if (err.Code() == api::kClock && err.Clocks()) {
    answer["here"] = err.Clocks()->here;
    answer["server"] = err.Clocks()->server;
  } else {
    // An error without a code becomes internal; any other code goes through Fail, which still maps
    // codes without a status to 500.
    return Fail(w, err.Code().empty() ? api::kInternal : std::string_view(err.Code()));
  }
  // The dereference relies on each of the three codes above having a status; kKeyChanged and
  // kRepeated get 409 from kLocalCodes.
  w.status = *StatusOf(err.Code());
  w.SetHeader("Content-Type", "application/json");
  w.body = util::json::Marshal(answer) + "\n";
}

json::object InfoObject(const client::Info& info) {
  return {{"address", info.address},
          {"server", info.server},
          {"key", info.key},
          {"fingerprint", info.fingerprint},
          {"join", info.join}};
}

json::object MailObject(const client::Mail& m) {
  return {{"id", m.id},
          {"date", m.date},
          {"from", m.from},
          {"project", m.project},
          {"subject", m.subject},
          {"action", m.action},
          {"state", m.state},
          {"size", m.size},
          {"verified", m.verified},
          {"earlier_key", m.earlier_key}};
}

json::array Strings(const std::vector<std::string>& list) {
  json::array out;
  for (const std::string& s : list) out.emplace_back(s);
  return out;
}

// Lengths are compared openly and only the contents in constant time; two empty strings compare
// equal, which Authed guards against.
bool SameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// "42" gives 42 and "042" gives 42; "+5", "12a" and a value past INT64_MAX fail to parse or leave
// text unread, while "0" and "-3" parse but are refused by the sign check.
std::optional<int64_t> PathId(const net::Request& q) {
  std::string text = q.PathValue("id");
  int64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || id <= 0)
    return std::nullopt;
  return id;
}

// A request without the header passes; with it, only "same-origin" and "none" (a navigation the
// user started) pass, so "same-site" and "cross-site" are refused.
bool FetchSiteAllowed(const net::Request& q) {
  if (!q.HasHeader("Sec-Fetch-Site")) return true;
  std::string site = q.Header("Sec-Fetch-Site");
  return site == "same-origin" || site == "none";
}

}  // namespace

std::string NewToken() { return util::Base64UrlEncode(util::RandomBytes(32)); }

UI::UI(client::Client& c, std::string host, std::string token, Clock now)
    : c_(c),
      host_(std::move(host)),
      token_(std::move(token)),
      cookie_("sid-" + host_.substr(host_.rfind(':') + 1)),
      now_(now ? std::move(now) : [] { return std::chrono::system_clock::now(); }),
      born_(now_()),
      last_(born_) {
  // The page and its static files need no session; "{$}" matches only "/", and every API route
  // goes through Read or Write.
  mux_.HandleNonBlocking("GET /static/", web::Static());
  mux_.HandleNonBlocking("GET /{$}",
                         [](net::Request& q, net::Response& w) { web::Render(w, q, "ui.html"); });
  mux_.Handle("POST /login", [this](net::Request& q, net::Response& w) { Login(q, w); });
  Read("GET /api/me", &UI::Me);
  Read("GET /api/mail", &UI::MailList);
  Read("GET /api/mail/{id}", &UI::MailOpen);
  Write("POST /api/send", &UI::Send);
  Write("POST /api/done", &UI::Done);
  Write("POST /api/delete", &UI::Delete);
  Read("GET /api/notes", &UI::NotesGet);
  Write("PUT /api/notes", &UI::NotesPut);
  Read("GET /api/contacts", &UI::ContactList);
  Read("GET /api/trust", &UI::TrustGet);
  Write("POST /api/trust", &UI::TrustPost);
  Write("POST /api/verify", &UI::Verify);
}

void UI::ServeHTTP(net::Request& q, net::Response& w) {
  web::Headers(w);
  if (q.Host() != host_) return Fail(w, kBadHost);
  {
    util::MutexLock lock(mu_);
    last_ = now_();
  }
  if (q.Path().starts_with("/api/") && !FetchSiteAllowed(q)) return Fail(w, api::kCrossOrigin);
  mux_.Serve(q, w);
}

// Time since the last request with the right Host, read from the injected clock.
std::chrono::system_clock::duration UI::Idle() const {
  util::MutexLock lock(mu_);
  return now_() - last_;
}

bool UI::Used() const {
  util::MutexLock lock(mu_);
  return used_;
}

// The session is checked before call_mu_ is taken, so refused requests never wait; call_mu_ lets
// only one client operation run at a time across all connections.
void UI::Read(std::string_view pattern, Operation op) {
  mux_.Handle(pattern, [this, op](net::Request& q, net::Response& w) {
    if (!Authed(q)) return Fail(w, kNoSession);
    util::MutexLock call(call_mu_);
    (this->*op)(q, w);
  });
}

// Writes add the cross-origin and JSON content-type checks to the session check that reads get.
void UI::Write(std::string_view pattern, Operation op) {
  mux_.Handle(pattern, [this, op](net::Request& q, net::Response& w) {
    if (!net::CrossOriginAllowed(q)) return Fail(w, api::kCrossOrigin);
    if (!Authed(q)) return Fail(w, kNoSession);
    if (!GuardPost(q, w)) return;
    util::MutexLock call(call_mu_);
    (this->*op)(q, w);
  });
}

// Both the cookie and the page key header must match; before any login sid_ is empty, so nothing
// authenticates even when the cookie and header are empty too.
bool UI::Authed(const net::Request& q) const {
  auto value = q.Cookie(cookie_);
  if (!value) return false;
  std::string key = q.Header(kPageKeyHeader);
  util::MutexLock lock(mu_);
  // Both compared whatever the first gives, in constant time.
  bool same_sid = SameSecret(*value, sid_);
  bool same_key = SameSecret(key, page_key_);
  return !sid_.empty() && same_sid && same_key;
}

// Returns false after writing the refusal. Login needs only GuardPost since no session exists yet;
// any other body outside /api/, or on GET or HEAD, is refused before it is read. Unlike ServeHTTP
// it does not touch last_.
bool UI::ScreenBody(const net::Request& q, net::Response& w) {
  web::Headers(w);
  if (q.Host() != host_) {
    Fail(w, kBadHost);
    return false;
  }
  std::string_view path = q.Path();
  if (q.Method() == "POST" && path == "/login") return GuardPost(q, w);
  if (!path.starts_with("/api/") || q.Method() == "GET" || q.Method() == "HEAD") {
    // No route of this server reads a body here.
    Fail(w, api::kBadRequest);
    return false;
  }
  if (!FetchSiteAllowed(q) || !net::CrossOriginAllowed(q)) {
    Fail(w, api::kCrossOrigin);
    return false;
  }
  if (!Authed(q)) {
    Fail(w, kNoSession);
    return false;
  }
  return GuardPost(q, w);
}

// Both failures answer and return false; a request without a JSON content type gets
// api::kUnsupported.
bool UI::GuardPost(const net::Request& q, net::Response& w) {
  if (!net::CrossOriginAllowed(q)) {
    Fail(w, api::kCrossOrigin);
    return false;
  }
  if (!net::IsJsonContentType(q.Header("Content-Type"))) {
    Fail(w, api::kUnsupported);
    return false;
  }
  return true;
}

// A too_large failure is passed on as too_large; any other read failure answers bad_request.
std::optional<std::string> UI::ReadBody(net::Request& q, net::Response& w) {
  auto body = q.ReadBody(kBodyLimit);
  if (!body) {
    Fail(w, body.error().Code() == api::kTooLarge ? api::kTooLarge : api::kBadRequest);
    return std::nullopt;
  }
  return std::move(*body);
}

namespace {

// The body's JSON object; nullopt after answering bad_request.
std::optional<json::object> ParseBody(const std::string& body, net::Response& w) {
  auto obj = util::json::ParseObject(body);
  if (!obj) {
    Fail(w, api::kBadRequest);
    return std::nullopt;
  }
  return std::move(*obj);
}

// Reads string members; false after answering bad_request.
bool ReadStrings(const json::object& o, net::Response& w,
                 std::initializer_list<std::pair<std::string_view, std::string*>> members) {
  // Stops at the first member that is missing or not a string, leaving later outputs unset.
  for (auto [key, out] : members) {
    if (!util::json::ReadString(o, key, *out)) {
      Fail(w, api::kBadRequest);
      return false;
    }
  }
  return true;
}

}  // namespace

// GuardPost runs here because this route is registered with Handle directly, not through Write.
void UI::Login(net::Request& q, net::Response& w) {
  if (!GuardPost(q, w)) return;
  auto body = ReadBody(q, w);
  if (!body) return;
  auto obj = ParseBody(*body, w);
  if (!obj) return;
  std::string token;
  if (!ReadStrings(*obj, w, {{"token", &token}})) return;
  std::string sid;
  {
    util::MutexLock lock(mu_);
    // Login works once: after a success, or 120 seconds after construction, even the right token
    // is refused. A fresh sid and page key replace any earlier values.
    if (used_ || now_() - born_ >= std::chrono::seconds(120) || !SameSecret(token, token_))
      return Fail(w, kBadToken);
    used_ = true;
    sid_ = NewToken();
    page_key_ = NewToken();
    sid = sid_;
    // The page key goes out as a response header for the page's script to keep, while the sid goes
    // into an httpOnly cookie; sid is copied so the cookie can be set outside the lock.
    w.SetHeader(kPageKeyHeader, page_key_);
  }
  w.SetCookie({.name = cookie_,
               .value = std::move(sid),
               .path = "/",
               .http_only = true,
               .same_site = net::SameSite::kStrict});
  Reply(w, InfoObject(c_.Info()));
}

void UI::Me(net::Request&, net::Response& w) { Reply(w, InfoObject(c_.Info())); }

// "state" must be exactly "new" or "processed"; a missing value is bad_request too.
void UI::MailList(net::Request& q, net::Response& w) {
  auto state = q.QueryValue("state");
  if (!state || (*state != "new" && *state != "processed")) return Fail(w, api::kBadRequest);
  auto inbox = c_.Inbox(*state);
  if (!inbox) return FailErr(w, inbox.error());
  json::array mails;
  for (const client::Mail& m : inbox->first) mails.push_back(MailObject(m));
  const client::Problems& p = inbox->second;
  Reply(w, json::object{{"mails", std::move(mails)},
                        {"problems", json::object{{"bad", p.bad},
                                                  {"unknown", p.unknown},
                                                  {"repeats", p.repeats},
                                                  {"key_changed", Strings(p.key_changed)}}}});
}

void UI::MailOpen(net::Request& q, net::Response& w) {
  auto id = PathId(q);
  if (!id) return Fail(w, api::kBadRequest);
  auto opened = c_.Open(*id);
  if (!opened) return FailErr(w, opened.error());
  Reply(w, json::object{{"mail", MailObject(opened->first)}, {"body", opened->second}});
}

void UI::Send(net::Request& q, net::Response& w) {
  auto body = ReadBody(q, w);
  if (!body) return;
  auto obj = ParseBody(*body, w);
  if (!obj) return;
  std::string to, project, subject, action, text;
  if (!ReadStrings(*obj, w,
                   {{"to", &to},
                    {"project", &project},
                    {"subject", &subject},
                    {"action", &action},
                    {"body", &text}}))
    return;
  auto sent = c_.SendMail(to, project, subject, action, text);
  if (!sent) return FailErr(w, sent.error());
  Reply(w, json::object{{"ok", true}});
}

// Every id is checked before any operation runs, so one bad entry changes nothing. Only integers
// pass: a uint64 above INT64_MAX or a double fails.
void UI::Each(net::Request& q, net::Response& w,
              const std::function<util::Result<std::string>(int64_t)>& op) {
  auto body = ReadBody(q, w);
  if (!body) return;
  auto obj = ParseBody(*body, w);
  if (!obj) return;
  const json::value* ids = util::json::Find(*obj, "ids");
  if (ids == nullptr || !ids->is_array() || ids->get_array().empty() ||
      ids->get_array().size() > kMostIds)
    return Fail(w, api::kBadRequest);
  std::vector<int64_t> list;
  for (const json::value& v : ids->get_array()) {
    if (v.is_int64()) {
      list.push_back(v.get_int64());
    } else if (v.is_uint64() && v.get_uint64() <= INT64_MAX) {
      list.push_back(static_cast<int64_t>(v.get_uint64()));
    } else {
      return Fail(w, api::kBadRequest);
    }
  }
  // A not_found id is skipped; any other error stops the loop and answers, leaving earlier ids
  // already applied.
  for (int64_t id : list) {
    auto done = op(id);
    if (!done && done.error().Code() != api::kNotFound) return FailErr(w, done.error());
  }
  // The count is the list's length, not-found ids included: ids [3, 7] with 7 gone gives count 2.
  Reply(w, json::object{{"count", static_cast<int64_t>(list.size())}});
}

void UI::Done(net::Request& q, net::Response& w) {
  Each(q, w, [this](int64_t id) { return c_.MarkDone(id); });
}

void UI::Delete(net::Request& q, net::Response& w) {
  Each(q, w, [this](int64_t id) { return c_.DeleteMail(id, false, false); });
}

void UI::NotesGet(net::Request&, net::Response& w) {
  auto notes = c_.ReadNotes();
  if (!notes) return FailErr(w, notes.error());
  Reply(w, json::object{{"version", notes->first}, {"text", notes->second}});
}

void UI::NotesPut(net::Request& q, net::Response& w) {
  auto body = ReadBody(q, w);
  if (!body) return;
  auto obj = ParseBody(*body, w);
  if (!obj) return;
  int64_t version = 0;
  std::string text;
  // The version must be an integer member; the value SaveNotes returns is sent back as the new
  // version.
  if (!util::json::ReadInt(*obj, "version", version)) return Fail(w, api::kBadRequest);
  if (!ReadStrings(*obj, w, {{"text", &text}})) return;
  auto saved = c_.SaveNotes(version, text);
  if (!saved) return FailErr(w, saved.error());
  Reply(w, json::object{{"version", *saved}});
}

void UI::ContactList(net::Request&, net::Response& w) {
  auto contacts = c_.Contacts();
  // Any failure answers internal rather than the client error's own code.
  if (!contacts) return Fail(w, api::kInternal);
  json::array list;
  for (const client::Contact& c : *contacts) {
    list.push_back(json::object{{"address", c.address},
                                {"fingerprint", c.fingerprint},
                                {"code", c.code},
                                {"verified", c.verified}});
  }
  Reply(w, json::object{{"contacts", std::move(list)}});
}

void UI::TrustGet(net::Request& q, net::Response& w) {
  // A missing address is passed as an empty string and left for KeyChange to refuse.
  auto change = c_.KeyChange(q.QueryValue("address").value_or(""));
  if (!change) return FailErr(w, change.error());
  Reply(w, json::object{{"address", change->address},
                        {"has_old", change->has_old},
                        {"old_fp", change->old_fp},
                        {"new_fp", change->new_fp},
                        {"changed", change->changed}});
}

void UI::TrustPost(net::Request& q, net::Response& w) {
  auto body = ReadBody(q, w);
  if (!body) return;
  auto obj = ParseBody(*body, w);
  if (!obj) return;
  std::string address, fingerprint, new_fp;
  if (!ReadStrings(*obj, w,
                   {{"address", &address}, {"fingerprint", &fingerprint}, {"new_fp", &new_fp}}))
    return;
  if (auto st = c_.TrustKey(address, fingerprint, new_fp); !st) return FailErr(w, st.error());
  Reply(w, json::object{{"ok", true}});
}

void UI::Verify(net::Request& q, net::Response& w) {
  auto body = ReadBody(q, w);
  if (!body) return;
  auto obj = ParseBody(*body, w);
  if (!obj) return;
  std::string address;
  if (!ReadStrings(*obj, w, {{"address", &address}})) return;
  if (auto st = c_.MarkVerified(address); !st) return FailErr(w, st.error());
  Reply(w, json::object{{"ok", true}});
}

// The handlers reach the UI through the shared slot, whose ui pointer Serve fills before the
// server starts serving. Binding is to loopback only.
util::Result<Listener> Listener::Listen(uint16_t port) {
  auto slot = std::make_shared<Slot>();
  net::ServerOptions options;
  options.handler = [slot](net::Request& q, net::Response& w) { slot->ui->ServeHTTP(q, w); };
  options.timeouts.header = std::chrono::seconds(10);
  options.timeouts.idle = std::chrono::seconds(60);
  // A body trickled in, or an answer never taken, ends its connection
  // instead of holding it for the rest of the run.
  options.timeouts.read = std::chrono::seconds(60);
  options.timeouts.write = std::chrono::seconds(60);
  options.body_limit = kBodyLimit;
  options.buffer_budget = kBufferBudget;
  options.screen_body = [slot](const net::Request& q, net::Response& w) {
    return slot->ui->ScreenBody(q, w);
  };
  auto server = net::Server::Listen("127.0.0.1:" + std::to_string(port), std::move(options));
  if (!server) return util::Fail(server.error());
  return Listener(std::move(*server), std::move(slot));
}

// The UI lives on this stack, so the server is shut down or closed and its thread joined before
// returning. The token travels in the link's fragment for the page to post to /login.
util::Status Serve(std::stop_token stop, client::Client& c, Listener listener,
                   const std::function<void(const std::string&)>& on_link, const Timing& timing) {
  std::string token = NewToken();
  std::string host = "127.0.0.1:" + std::to_string(listener.Port());
  UI ui(c, host, token, timing.now);
  listener.slot_->ui = &ui;
  net::Server& server = *listener.server_;

  std::mutex mu;
  std::condition_variable_any changed;
  bool ended = false;
  util::Status served;
  std::thread serving([&] {
    util::Status st = server.Serve();
    std::lock_guard lock(mu);
    ended = true;
    served = std::move(st);
    changed.notify_all();
  });
  on_link("http://" + host + "/#" + token);

  using Steady = std::chrono::steady_clock;
  auto start = Steady::now();
  auto next_tick = start + timing.tick;
  auto link_deadline = start + timing.link_life;
  bool link_checked = false;
  // Stays true unless the server ended on its own, when there is nothing left to shut down.
  bool shut_down = true;
  util::Status result;
  {
    std::unique_lock lock(mu);
    while (true) {
      // Once the link has been checked only ticks wake the loop; the wait also ends on a stop
      // request or when the server thread ends.
      auto wake = link_checked ? next_tick : std::min(next_tick, link_deadline);
      changed.wait_until(lock, stop, wake, [&] { return ended; });
      // The server ending on its own wins over other reasons and its status is returned.
      if (ended) {
        result = served;
        shut_down = false;
        break;
      }
      // A stop request returns an ok status.
      if (stop.stop_requested()) break;
      auto now = Steady::now();
      // If no one has logged in when the link's life ends, the run fails with kLinkExpired; after
      // a login this check never runs again.
      if (!link_checked && now >= link_deadline) {
        link_checked = true;
        if (!ui.Used()) {
          result = util::Fail(std::string(kLinkExpired));
          break;
        }
      }
      if (now >= next_tick) {
        // A late wake leaves next_tick behind now, so following waits return at once until it
        // catches up tick by tick.
        next_tick += timing.tick;
        // Idleness ends the run with an ok status.
        if (ui.Idle() >= timing.idle_limit) break;
      }
    }
  }
  // Up to five seconds for a graceful shutdown, then the server is closed outright.
  if (shut_down && !server.Shutdown(std::chrono::seconds(5))) server.Close();
  serving.join();
  return result;
}

}  // namespace ui
