/*
 * Builds the mail server from a store, a configuration and a clock, and puts the mailbox routes,
 * the discovery document and the admin routes into one router. It also writes the answers shared
 * by all handlers: JSON success, coded error bodies, and internal failures logged with their route
 * pattern. Members are built in declaration order, so the admission, mailbox routes and admin
 * backend receive a store and configuration that already exist.
 */
#include "server/server.h"

#include "api/codes.h"
#include "api/messages.h"
#include "util/log.h"
#include "util/text.h"

namespace server {
namespace {

constexpr int64_t kDefaultBoxLetters = 10000;

}  // namespace

std::unique_ptr<Server> New(std::unique_ptr<Store> store, Config cfg, Clock now) {
  // An empty clock falls back to system time, and a non-positive box_letters becomes 10000 letters
  // per box.
  if (!now) now = [] { return std::chrono::system_clock::now(); };
  if (cfg.box_letters <= 0) cfg.box_letters = kDefaultBoxLetters;
  return std::make_unique<Server>(std::move(store), std::move(cfg), std::move(now));
}

Server::Server(std::unique_ptr<Store> store, Config cfg, Clock now)
    : store_(std::move(store)),
      cfg_(std::move(cfg)),
      admission_(*store_, cfg_, now),
      mail_(*store_, cfg_, admission_),
      admin_(*store_, cfg_, admission_, now) {
  // Mailbox routes are registered before the discovery document and the admin routes.
  mail_.Register(routes_);
  routes_.HandleNonBlocking("GET /.well-known/ulvane",
                            [this](net::Request&, net::Response& w) { WellKnown(w); });
  admin_.Register(routes_);
}

void Server::ServeHTTP(net::Request& request, net::Response& response) {
  response.SetHeader("Strict-Transport-Security", "max-age=31536000");
  routes_.Serve(request, response);
}

void Server::WellKnown(net::Response& w) {
  // With no server name there is nothing to publish, so the route answers as an unknown path
  // would.
  if (cfg_.name.empty()) {
    w.Error(404, "404 page not found");
    return;
  }
  w.SetHeader("Cache-Control", "max-age=3600");
  Reply(w, api::ToJSON(api::WellKnown{util::ToLowerAscii(cfg_.name),
                                      "https://" + util::ToLowerAscii(cfg_.domain)}));
}

void Reply(net::Response& w, std::string json) {
  w.status = 200;
  w.SetHeader("Content-Type", "application/json");
  w.body = std::move(json);
}

void Fail(net::Response& w, std::string_view code) {
  // A code with no known status is answered with 500.
  w.status = api::StatusOf(code).value_or(500);
  w.SetHeader("Content-Type", "application/json");
  w.body = api::ToJSON(api::Error{std::string(code)});
}

void InternalError(Call& c, const util::Error& err) {
  util::LogLine(std::string(c.pattern) + ": " + err.Message());
  Fail(c.w, api::kInternal);
}

}  // namespace server
