// Inside the client module: the sender-key resolver of one listing or one
// reading, and the errors the parts of the client share.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "client/client.h"
#include "util/mutex.h"
#include "util/text.h"

namespace client {

// The "key_changed" error for address.
util::Error KeyChangedError(std::string_view address);

// The server URL a discovery answer names for the server name, or the
// Russian reason why it names none.
util::Result<std::string> WellKnownServer(std::string_view name, int status, std::string_view body);

// The "bad_response" error.
util::Error BadResponse();

// This client's clock in Unix seconds.
int64_t UnixNow();

// Calls take(line) for each line of text, trimmed.
template <class Take>
void ForEachLine(std::string_view text, Take take) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    take(util::TrimSpace(text.substr(0, nl)));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
}

// A key the person replaced by accepting a colleague's new key, with the
// moment this client first saw that the colleague's key had changed.
struct EarlierKey {
  int64_t seen = 0;  // Unix seconds
  keys::Public key;
};
// By address, in the order they were replaced.
using EarlierKeys = std::map<std::string, std::vector<EarlierKey>, std::less<>>;

// The keys replaced so far (the key folder's `replaced` file: one line per
// key, "address seen key", never rewritten but to add one).
util::Result<EarlierKeys> LoadEarlierKeys(const Client& c);

// Resolves the senders of one listing or one reading. Keys of senders not
// pinned yet are held back (pending) until a letter signed with them has
// passed every check (confirm); flush pins those, and notes the first sight
// of a pinned sender's changed key. At most 20 server lookups
// are made for senders not pinned yet. Lives no longer than its listing.
//
// KeyFor and IsNew may be called from several threads at once: each address
// is looked up once, and a lookup on the server holds up only the callers
// that want the same address. The limit on new senders counts lookups in the
// order of the calls, so a caller that wants that order deterministic makes
// the calls for new senders from one thread.
class Senders {
 public:
  static util::Result<Senders> New(const Client& c);

  // The key OpenPassport checks a letter of address with.
  util::Result<keys::Public> KeyFor(std::string_view address);
  // Whether KeyFor would look address up as a sender not pinned yet.
  bool IsNew(std::string_view address) const;
  void Confirm(std::string_view address);
  // Pins the confirmed senders and notes the first sights of changed keys,
  // under the key folder's lock. A confirmed sender that another process
  // pinned meanwhile with another key keeps that pin and counts as a sender
  // whose key changed: such senders are returned, and their letters checked
  // here must not be shown.
  util::Result<std::vector<std::string>> Flush();

 private:
  explicit Senders(const Client& c, std::map<std::string, std::string> known)
      : c_(&c), known_(std::move(known)), sync_(std::make_unique<Sync>()) {}

  struct Sync {
    util::Mutex mu;
    std::condition_variable looked_up;  // an address left inflight_
  };

  const Client* c_;
  std::map<std::string, std::string> known_;
  // On the heap, so that senders can move; guards the members below it.
  std::unique_ptr<Sync> sync_;
  std::map<std::string, util::Result<keys::Public>, std::less<>> cache_ GUARDED_BY(sync_->mu);
  std::map<std::string, std::string, std::less<>> pending_ GUARDED_BY(sync_->mu);
  std::map<std::string, std::string> confirmed_ GUARDED_BY(sync_->mu);
  // Senders whose key on the server differs from the pinned one, with the
  // pinned key's fingerprint: the first sight of a change is kept at flush.
  std::map<std::string, std::string> changed_ GUARDED_BY(sync_->mu);
  int lookups_ GUARDED_BY(sync_->mu) = 0;
  // Being looked up on the server.
  std::set<std::string, std::less<>> inflight_ GUARDED_BY(sync_->mu);
};

}  // namespace client
