// Inside the client module: the lock of the key folder. The files the client
// rewrites there (known, verified, changed, replaced, opened) are updated by
// a read, a change and a rename. Two processes of one mailbox (two assistant
// sessions, or the mail page beside one) update them at once, so every update
// holds the folder's lock file `.lock` (flock) from before its read until
// after its rename, and merges its change into what it read under the lock,
// never into an older copy. Nothing slow happens under the lock: no network
// call, no question to a person.
//
// Test hook: when ULVANE_TEST_PAUSE_AFTER_READ holds the path of a file of
// the key folder (the folder as $HOME/.ulvane, then "/" and the file's name),
// an update of that file, once it has read the file under the lock, creates
// the file "<path>.read-<pid>" and waits until "<path>.go" exists before it
// writes. Tests use it to hold one process between its read and its write
// while another one tries to update the same file.
#pragma once

#include <string>

#include "util/error.h"
#include "util/file_lock.h"

namespace client {

class KeyFolderLock {
 public:
  // Waits for the lock of the key folder dir, making the folder (mode 0700)
  // when it is missing.
  static util::Result<KeyFolderLock> Take(const std::string& dir);

  // Called by an update right after it read path under this lock: where the
  // test hook pauses.
  void AfterRead(const std::string& path) const;

 private:
  explicit KeyFolderLock(util::FileLock lock) : lock_(std::move(lock)) {}

  util::FileLock lock_;
};

}  // namespace client
