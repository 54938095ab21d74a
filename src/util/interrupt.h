// Ctrl-C as a readable file descriptor, for commands that end cleanly on it.
#pragma once

#include <signal.h>

#include <memory>

#include "util/error.h"

namespace util {

// While an InterruptPipe lives, SIGINT no longer ends the process: each one
// makes ReadFd() readable (a byte kInterrupt arrives), so a poll loop or a
// watching thread can stop its work. Only one may live at a time; the
// destructor puts the earlier handler back.
class InterruptPipe {
 public:
  static constexpr char kInterrupt = 'i';

  static Result<std::unique_ptr<InterruptPipe>> Open();
  ~InterruptPipe();
  InterruptPipe(const InterruptPipe&) = delete;
  InterruptPipe& operator=(const InterruptPipe&) = delete;

  // Blocking reads; readable once an interrupt came or Wake was called.
  int ReadFd() const { return fds_[0]; }
  // Makes ReadFd readable with a byte other than kInterrupt (to end a reader).
  void Wake();

 private:
  InterruptPipe() = default;

  int fds_[2] = {-1, -1};
  struct sigaction old_ = {};
};

}  // namespace util
