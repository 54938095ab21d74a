// The letter expiry on a thread of its own: a request that finds it due
// starts it and goes on, instead of waiting while thousands of letters are
// deleted.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <thread>

#include "server/store.h"
#include "util/mutex.h"

namespace server {

class ExpiryWorker {
 public:
  // The store must outlive the worker.
  explicit ExpiryWorker(Store& store);
  // Stops a run under way after its current batch, and waits for that.
  ~ExpiryWorker();
  ExpiryWorker(const ExpiryWorker&) = delete;
  ExpiryWorker& operator=(const ExpiryWorker&) = delete;

  // Starts deleting the letters received before before; while a run is
  // under way, it runs once more after it with the latest such time.
  void Start(int64_t before) EXCLUDES(mu_);
  // Returns once no run is asked for or under way.
  void WaitIdle() EXCLUDES(mu_);

 private:
  void Loop(std::stop_token stop) EXCLUDES(mu_);

  Store& store_;
  util::Mutex mu_;
  std::condition_variable changed_;  // asked_ or running_ changed, or stop
  std::optional<int64_t> asked_ GUARDED_BY(mu_);
  bool running_ GUARDED_BY(mu_) = false;
  // Last, so that it ends before the rest goes.
  std::jthread thread_;
};

}  // namespace server
