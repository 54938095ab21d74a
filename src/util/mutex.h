// A mutex the thread-safety analysis knows (libstdc++'s std::mutex carries no
// annotations), a scoped lock for it, and waits on condition variables that
// keep the analysis informed: the lock is held whenever a wait returns.
//
//   util::Mutex mu_;
//   int count_ GUARDED_BY(mu_) = 0;
//   ...
//   util::MutexLock lock(mu_);
//   while (count_ == 0) lock.Wait(changed_);
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "util/thread_annotations.h"

namespace util {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  // Tells the analysis the caller holds the mutex (where it cannot see so).
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds the mutex for its lifetime, unless unlocked early.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Releases the mutex before the end of the scope, and takes it again.
  void Unlock() RELEASE() { lock_.unlock(); }
  void Lock() ACQUIRE() { lock_.lock(); }

  // Waits for a notification (or a spurious wake-up); the mutex is released
  // while waiting and held again on return. Callers loop on their condition.
  void Wait(std::condition_variable& cv) { cv.wait(lock_); }
  // As Wait, giving up at the deadline; false when the deadline has passed.
  template <class Clock, class Duration>
  bool WaitUntil(std::condition_variable& cv,
                 const std::chrono::time_point<Clock, Duration>& deadline) {
    return cv.wait_until(lock_, deadline) == std::cv_status::no_timeout;
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace util
