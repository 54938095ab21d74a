#include "server/expiry.h"

#include <chrono>
#include <string>

#include "util/log.h"

namespace server {
namespace {

// A run taking longer than this is logged, with what it deleted.
constexpr auto kNotableRun = std::chrono::seconds(1);

}  // namespace

ExpiryWorker::ExpiryWorker(Store& store)
    : store_(store), thread_([this](std::stop_token stop) { Loop(stop); }) {}

ExpiryWorker::~ExpiryWorker() {
  thread_.request_stop();
  {
    // Taken so that the loop is either before its check or waiting.
    util::MutexLock lock(mu_);
  }
  changed_.notify_all();
  thread_.join();
}

void ExpiryWorker::Start(int64_t before) {
  util::MutexLock lock(mu_);
  asked_ = before;
  changed_.notify_all();
}

void ExpiryWorker::WaitIdle() {
  util::MutexLock lock(mu_);
  while (asked_ || running_) lock.Wait(changed_);
}

void ExpiryWorker::Loop(std::stop_token stop) {
  util::MutexLock lock(mu_);
  for (;;) {
    while (!asked_ && !stop.stop_requested()) lock.Wait(changed_);
    if (stop.stop_requested()) break;
    int64_t before = *asked_;
    asked_.reset();
    running_ = true;
    lock.Unlock();

    auto started = std::chrono::steady_clock::now();
    auto gone = store_.Expire(before, stop);
    auto took = std::chrono::steady_clock::now() - started;
    if (!gone) {
      util::LogLine("ttl cleanup: " + gone.error().Message());
    } else if (took >= kNotableRun) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
      util::LogLine("ttl cleanup: deleted " + std::to_string(*gone) + " letters in " +
                    std::to_string(ms) + " ms");
    }

    lock.Lock();
    running_ = false;
    changed_.notify_all();
  }
  // Nobody waits for a run that will not come.
  asked_.reset();
  running_ = false;
  changed_.notify_all();
}

}  // namespace server
