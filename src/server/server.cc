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
  if (cfg.BoxLetters <= 0) cfg.BoxLetters = kDefaultBoxLetters;
  return std::make_unique<Server>(std::move(db), std::move(cfg), std::move(now));
}

Server::Server(Database db, Config cfg, Clock now)
    : db_(std::move(db)),
      cfg_(std::move(cfg)),
      domain_(util::ToLowerAscii(cfg_.Domain)),
      start_(UnixSeconds(now())),
      now_(std::move(now)) {
  route("GET /api/key/{address}", &Server::key);
  route("POST /api/letters", &Server::send);
  route("GET /api/letters", &Server::list);
  route("GET /api/letters/{id}", &Server::body);
  route("POST /api/letters/{id}/done", &Server::done);
  route("DELETE /api/letters/{id}", &Server::deleteOne);
  route("DELETE /api/letters", &Server::deleteMany);
  route("GET /api/notes", &Server::notesGet);
  route("PUT /api/notes", &Server::notesPut);
  routes_.HandleNonBlocking("GET /.well-known/ulvane",
                            [this](net::Request& q, net::Response& w) { wellKnown(q, w); });
}

void Server::ServeHTTP(net::Request& request, net::Response& response) {
  response.SetHeader("Strict-Transport-Security", "max-age=31536000");
  routes_.Serve(request, response);
}

void Server::route(std::string_view pattern, handler h) {
  routes_.Handle(pattern,
                 [this, pattern = std::string(pattern), h](net::Request& q, net::Response& w) {
                   Call c{q, w, pattern};
                   auth(c, h);
                 });
}

int64_t Server::unixNow() const { return UnixSeconds(now_()); }

int64_t Server::expired() const { return unixNow() - cfg_.TTL.count(); }

void Server::wellKnown(net::Request&, net::Response& w) {
  if (cfg_.Name.empty()) {
    w.Error(404, "404 page not found");
    return;
  }
  w.SetHeader("Cache-Control", "max-age=3600");
  reply(w, api::ToJSON(api::WellKnown{util::ToLowerAscii(cfg_.Name), "https://" + domain_}));
}

void reply(net::Response& w, std::string json) {
  w.status = 200;
  w.SetHeader("Content-Type", "application/json");
  w.body = std::move(json);
}

void fail(net::Response& w, std::string_view code) {
  w.status = api::StatusOf(code).value_or(500);
  w.SetHeader("Content-Type", "application/json");
  w.body = api::ToJSON(api::Error{std::string(code)});
}

void internalError(Server::Call& c, const util::Error& err) {
  util::LogLine(std::string(c.pattern) + ": " + err.message());
  fail(c.w, api::kInternal);
}

}  // namespace server
