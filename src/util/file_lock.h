// An exclusive advisory lock (flock) on a lock file, for files that several
// processes of one user update. Each lock opens the lock file anew, so it also
// keeps out the other threads of this process; a thread that takes it twice
// waits for itself forever.
#pragma once

#include <string>
#include <utility>

#include "util/error.h"

namespace util {

class FileLock {
 public:
  // Opens path, creating it with mode 0600, and waits until the lock is ours.
  static Result<FileLock> Take(const std::string& path);

  FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileLock& operator=(FileLock&&) = delete;
  // Closing the lock file lets the lock go.
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}

  int fd_;
};

}  // namespace util
