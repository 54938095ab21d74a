/*
 * Keeps a process's nonces, the last run time of each job, the admin sessions and the backup flag
 * in memory. Each map has its own mutex, and the backup flag is an atomic.
 */
#include "server/process_state.h"

namespace server {
namespace {

// The nonces are swept this often, dropping entries older than kNonceKeep:
// by then their requests are outside the clock window anyway.
constexpr int64_t kNonceSweep = 60;
constexpr int64_t kNonceKeep = 300;

}  // namespace

bool ProcessState::UseNonce(std::string_view key, int64_t now) {
  auto steady = std::chrono::steady_clock::now();
  util::MutexLock lock(nonces_mu_);
  // The sweep runs at most once per kNonceSweep seconds of wall time, or at once if the wall clock
  // went back.
  if (now - last_nonce_sweep_ >= kNonceSweep || now < last_nonce_sweep_) {
    // An entry is dropped only when both clocks place it more than 300 seconds back.
    std::erase_if(nonces_, [&](const auto& entry) {
      return now - entry.second.wall > kNonceKeep &&
             steady - entry.second.steady > std::chrono::seconds(kNonceKeep);
    });
    last_nonce_sweep_ = now;
  }
  // For a key already present, emplace fails, so a repeated nonce is refused and its first
  // sighting is kept.
  return nonces_.emplace(std::string(key), Seen{now, steady}).second;
}

bool ProcessState::Due(std::string_view job, int64_t now, int64_t every) {
  util::MutexLock lock(jobs_mu_);
  auto it = last_runs_.find(job);
  if (it == last_runs_.end()) {
    last_runs_.emplace(std::string(job), now);
    return true;
  }
  // With every set to 60 and a last run at 100, a call at 159 returns false and a call at 160 runs
  // the job.
  if (now - it->second < every) return false;
  it->second = now;
  return true;
}

void ProcessState::PutSession(std::string_view id, SessionRow session, int64_t expired_before) {
  util::MutexLock lock(sessions_mu_);
  // Expired sessions are pruned only here, when a session is put.
  std::erase_if(sessions_,
                [&](const auto& entry) { return entry.second.created < expired_before; });
  sessions_[std::string(id)] = std::move(session);
}

std::optional<SessionRow> ProcessState::GetSession(std::string_view id) {
  util::MutexLock lock(sessions_mu_);
  auto it = sessions_.find(std::string(id));
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

void ProcessState::DropSession(std::string_view id) {
  util::MutexLock lock(sessions_mu_);
  sessions_.erase(std::string(id));
}

util::Result<std::shared_ptr<void>> ProcessState::HoldBackup() {
  if (backup_held_.exchange(true)) return util::Fail(ErrBusy);
  // The deleter clears the flag once the last copy of the handle is gone.
  return std::shared_ptr<void>(nullptr, [this](void*) { backup_held_ = false; });
}

}  // namespace server
