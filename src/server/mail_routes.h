// The mailbox routes behind the admission: key lookup, sending a letter,
// the paged listing, reading, marking done, deleting, and the box's notes
// with optimistic versioning. Each handler parses its request, calls the
// store and writes the answer.
#pragma once

#include <string>
#include <string_view>

#include "net/router.h"
#include "server/admission.h"
#include "server/config.h"
#include "server/reply.h"
#include "server/store.h"

namespace server {

class MailRoutes {
 public:
  // The store and the admission must outlive the routes.
  MailRoutes(Store& store, const Config& cfg, Admission& admission)
      : store_(store), cfg_(cfg), admission_(admission) {}
  MailRoutes(const MailRoutes&) = delete;
  MailRoutes& operator=(const MailRoutes&) = delete;

  // Adds the routes, each behind the admission.
  void Register(net::Router& routes);

 private:
  // A mailbox operation on an admitted request.
  using Handler = void (MailRoutes::*)(Call& c, const Admitted& a);

  void Key(Call& c, const Admitted& a);
  void Send(Call& c, const Admitted& a);
  void List(Call& c, const Admitted& a);
  void Body(Call& c, const Admitted& a);
  void Done(Call& c, const Admitted& a);
  void DeleteOne(Call& c, const Admitted& a);
  void DeleteMany(Call& c, const Admitted& a);
  void NotesGet(Call& c, const Admitted& a);
  void NotesPut(Call& c, const Admitted& a);

  // The oldest received time still alive.
  int64_t AliveSince() const { return admission_.UnixNow() - cfg_.ttl.count(); }

  Store& store_;
  const Config& cfg_;
  Admission& admission_;
};

}  // namespace server
