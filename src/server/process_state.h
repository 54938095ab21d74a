// What a store keeps in the memory of its process rather than in its
// database: the nonces seen, when each job last ran, the admin sessions and
// the backup lock. A server of one process needs no more; each back end
// hands these operations here.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/store.h"
#include "util/mutex.h"

namespace server {

class ProcessState {
 public:
  // As Store::UseNonce.
  bool UseNonce(std::string_view key, int64_t now) EXCLUDES(nonces_mu_);
  // As Store::Due.
  bool Due(std::string_view job, int64_t now, int64_t every) EXCLUDES(jobs_mu_);

  // As the Store's session operations.
  void PutSession(std::string_view id, SessionRow session, int64_t expired_before)
      EXCLUDES(sessions_mu_);
  std::optional<SessionRow> GetSession(std::string_view id) EXCLUDES(sessions_mu_);
  void DropSession(std::string_view id) EXCLUDES(sessions_mu_);

  // As Store::HoldBackup; the state must outlive the handle.
  util::Result<std::shared_ptr<void>> HoldBackup();

 private:
  // When a nonce was seen, by the wall clock and by one that never jumps:
  // it is forgotten only once both say it is out of the request window, so
  // a clock set forward and back reopens no replay.
  struct Seen {
    int64_t wall = 0;
    std::chrono::steady_clock::time_point steady;
  };
  util::Mutex nonces_mu_;
  std::unordered_map<std::string, Seen> nonces_ GUARDED_BY(nonces_mu_);
  int64_t last_nonce_sweep_ GUARDED_BY(nonces_mu_) = 0;

  util::Mutex jobs_mu_;
  std::map<std::string, int64_t, std::less<>> last_runs_ GUARDED_BY(jobs_mu_);

  util::Mutex sessions_mu_;
  std::unordered_map<std::string, SessionRow> sessions_ GUARDED_BY(sessions_mu_);

  std::atomic<bool> backup_held_{false};
};

}  // namespace server
