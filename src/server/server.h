// The mail server's HTTP handler: the mailbox routes behind the signed-request
// admission (server/mail_routes.h, server/admission.h), the admin page when
// there are administrators (server/admin.h), the discovery document, and the
// header every answer carries. Everything kept lives in the store.
//
// Handlers run on the HTTP toolkit's worker threads, one per request, so a
// request waiting on the store holds up only itself.
#pragma once

#include <memory>

#include "net/http.h"
#include "net/router.h"
#include "server/admin.h"
#include "server/admission.h"
#include "server/config.h"
#include "server/mail_routes.h"
#include "server/store.h"

namespace server {

class Server {
 public:
  // Use New.
  Server(std::unique_ptr<Store> store, Config cfg, Clock now);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Sets Strict-Transport-Security and routes the request; unknown paths get
  // 404 "404 page not found", known paths with another method 405.
  void ServeHTTP(net::Request& request, net::Response& response);

  // Whether the request's answer is made without waiting on anything (the
  // discovery document, 404 and 405), so that the toolkit may run it on an
  // I/O thread; for ServerOptions::never_blocks.
  bool NeverBlocks(const net::Request& request) const { return routes_.NeverBlocks(request); }

  // Returns once the letter expiry started so far has ended (tests).
  void WaitForExpiry() { admission_.WaitForExpiry(); }

  // ServeHTTP as a toolkit handler; the server must outlive it.
  net::Handler AsHandler() {
    return [this](net::Request& q, net::Response& w) { ServeHTTP(q, w); };
  }

 private:
  void WellKnown(net::Response& w);

  const std::unique_ptr<Store> store_;
  const Config cfg_;
  Admission admission_;
  MailRoutes mail_;
  AdminBackend admin_;
  net::Router routes_;
};

// Builds the server over an open store. The clock is the system's unless one
// is given (tests).
std::unique_ptr<Server> New(std::unique_ptr<Store> store, Config cfg, Clock now = {});

}  // namespace server
