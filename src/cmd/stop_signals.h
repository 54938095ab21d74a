// Ends a command the clean way on SIGTERM or Ctrl-C instead of at once.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <thread>

namespace cmd {

// While it lives, SIGTERM and SIGINT no longer end the process at once: the
// first one calls on_stop (on a thread of its own), so the command ends its
// work the way it ends on an error, and cleans up: serving closes the
// database, which folds its log back in; a backup removes its unfinished
// copy. Made before any other thread, which then inherits the blocked
// signals.
class StopSignals {
 public:
  explicit StopSignals(std::function<void()> on_stop) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    waiter_ = std::thread([this, on_stop = std::move(on_stop)] {
      int sig = 0;
      sigwait(&set_, &sig);
      if (!done_) on_stop();
    });
  }
  ~StopSignals() {
    done_ = true;
    pthread_kill(waiter_.native_handle(), SIGTERM);
    waiter_.join();
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  sigset_t set_{};
  sigset_t old_{};
  std::atomic<bool> done_{false};
  std::thread waiter_;
};

}  // namespace cmd
