// The server's admin page: its routes, the gates in front of them (the
// sign-in behind the admission and the rate limit; the session; for changes
// also the cross-origin check, the JSON content type and a body of at most
// 64 KiB), the operations on boxes and limits, the backup download and the
// audit log. Nothing is routed when the server has no administrators.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "net/router.h"
#include "server/admission.h"
#include "server/config.h"
#include "server/reply.h"
#include "server/store.h"

namespace server {

class AdminBackend {
 public:
  // The store and the admission must outlive the backend.
  AdminBackend(Store& store, const Config& cfg, Admission& admission, Clock now);
  AdminBackend(const AdminBackend&) = delete;
  AdminBackend& operator=(const AdminBackend&) = delete;

  // Adds the page's routes when there are administrators, and removes the
  // copies an interrupted download left behind.
  void Register(net::Router& routes);

 private:
  // An admin operation: the session and the body, read (change routes) or
  // empty (read routes).
  using Handler = void (AdminBackend::*)(Call& c, const SessionRow& session,
                                         const std::string& body);
  void Read(net::Router& routes, std::string_view pattern, Handler h);
  void Change(net::Router& routes, std::string_view pattern, Handler h);
  // The valid session the request's cookie names, nullopt when there is none;
  // an error when the answer internal was written.
  util::Result<std::optional<SessionRow>> FindSession(Call& c);
  void SignIn(Call& c);

  void Logout(Call& c, const SessionRow& session, const std::string& body);
  void State(Call& c, const SessionRow& session, const std::string& body);
  void BoxesList(Call& c, const SessionRow& session, const std::string& body);
  void BoxAdd(Call& c, const SessionRow& session, const std::string& body);
  void BoxLimits(Call& c, const SessionRow& session, const std::string& body);
  void BoxDelete(Call& c, const SessionRow& session, const std::string& body);
  void Backup(Call& c, const SessionRow& session, const std::string& body);
  // Removes the copies an interrupted download left in the copy folder.
  void SweepCopies();

  Store& store_;
  const Config& cfg_;
  Admission& admission_;
  const Clock now_;
  // Filled when the backend is built, read without locks afterwards.
  std::set<std::string, std::less<>> admins_;
  std::string name_;  // the server name shown on the page
};

}  // namespace server
