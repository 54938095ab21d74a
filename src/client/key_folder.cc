/*
 * Takes the key folder's flock, first creating the folder if it is missing, and provides the test
 * pause that an update makes between reading a file and writing it.
 */
#include "client/key_folder.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "util/files.h"

namespace client {

util::Result<KeyFolderLock> KeyFolderLock::Take(const std::string& dir) {
  if (auto made = util::MakePrivateDir(dir); !made) return util::Fail(made.error());
  auto lock = util::FileLock::Take(dir + "/.lock");
  if (!lock) return util::Fail(lock.error());
  return KeyFolderLock(std::move(*lock));
}

void KeyFolderLock::AfterRead(const std::string& path) const {
  // Only an exact path match pauses. The marker file's write result is ignored, and the wait polls
  // every 10 ms with no limit.
  const char* paused = std::getenv("ULVANE_TEST_PAUSE_AFTER_READ");
  if (paused == nullptr || path != paused) return;
  (void)util::WriteNewFile(path + ".read-" + std::to_string(::getpid()), "");
  while (::access((path + ".go").c_str(), F_OK) != 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace client
