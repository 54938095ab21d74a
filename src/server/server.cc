#include "server/server.h"

#include "api/codes.h"
#include "api/messages.h"
#include "util/log.h"
#include "util/text.h"

namespace server {
namespace {

constexpr int64_t kDefaultBoxLetters = 10000;

int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

std::unique_ptr<Server> New(Database db, Config cfg, Clock now) {
  if (!now) now = [] { return std::chrono::system_clock::now(); };
  if (cfg.box_letters <= 0) cfg.box_letters = kDefaultBoxLetters;
  return std::make_unique<Server>(std::move(db), std::move(cfg), std::move(now));
}

Server::Server(Database db, Config cfg, Clock now)
    : db_(std::move(db)),
      sends_(db_),
      cfg_(std::move(cfg)),
      domain_(util::ToLowerAscii(cfg_.domain)),
      start_(UnixSeconds(now())),
      now_(std::move(now)) {
  Route("GET /api/key/{address}", &Server::Key);
  Route("POST /api/letters", &Server::Send);
  Route("GET /api/letters", &Server::List);
  Route("GET /api/letters/{id}", &Server::Body);
  Route("POST /api/letters/{id}/done", &Server::Done);
  Route("DELETE /api/letters/{id}", &Server::DeleteOne);
  Route("DELETE /api/letters", &Server::DeleteMany);
  Route("GET /api/notes", &Server::NotesGet);
  Route("PUT /api/notes", &Server::NotesPut);
  routes_.HandleNonBlocking("GET /.well-known/ulvane",
                            [this](net::Request& q, net::Response& w) { WellKnown(q, w); });
  AdminRoutes();
}

void Server::ServeHTTP(net::Request& request, net::Response& response) {
  response.SetHeader("Strict-Transport-Security", "max-age=31536000");
  routes_.Serve(request, response);
}

void Server::Route(std::string_view pattern, Handler h) {
  routes_.Handle(pattern,
                 [this, pattern = std::string(pattern), h](net::Request& q, net::Response& w) {
                   Call c{q, w, pattern};
                   Auth(c, h);
                 });
}

int64_t Server::UnixNow() const { return UnixSeconds(now_()); }

int64_t Server::Expired() const { return UnixNow() - cfg_.ttl.count(); }

void Server::WellKnown(net::Request&, net::Response& w) {
  if (cfg_.name.empty()) {
    w.Error(404, "404 page not found");
    return;
  }
  w.SetHeader("Cache-Control", "max-age=3600");
  Reply(w, api::ToJSON(api::WellKnown{util::ToLowerAscii(cfg_.name), "https://" + domain_}));
}

void Reply(net::Response& w, std::string json) {
  w.status = 200;
  w.SetHeader("Content-Type", "application/json");
  w.body = std::move(json);
}

void Fail(net::Response& w, std::string_view code) {
  w.status = api::StatusOf(code).value_or(500);
  w.SetHeader("Content-Type", "application/json");
  w.body = api::ToJSON(api::Error{std::string(code)});
}

void InternalError(Server::Call& c, const util::Error& err) {
  util::LogLine(std::string(c.pattern) + ": " + err.Message());
  Fail(c.w, api::kInternal);
}

}  // namespace server
