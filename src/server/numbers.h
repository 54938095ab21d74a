// Letter numbers that a restored older copy of the database never gives
// twice. The highest number reserved is kept beside the database, in
// "<database>.numbers", and numbers are reserved kStep at a time: the file is
// advanced and flushed before a number of a new step is stored, and whenever
// the database is opened its letter sequence is raised to the file's value.
// A restore that puts back only the database file thus continues above
// every number handed out before it. (Putting back the folder as a whole,
// this file with it, is not covered.) A server that stops cleanly gives back
// the numbers it reserved but did not use, so a restart goes on with the
// next number; after a crash up to kStep numbers are skipped.
#pragma once

#include <cstdint>
#include <string>

#include "util/error.h"
#include "util/mutex.h"

namespace server {

// The reservation file of the database at db_path.
std::string NumbersPath(const std::string& db_path);

// The highest number reserved for the database at db_path; 0 when nothing
// was reserved yet (no file).
util::Result<int64_t> ReservedNumber(const std::string& db_path);

class NumberReserve {
 public:
  static constexpr int64_t kStep = 1000;

  explicit NumberReserve(std::string db_path) : db_path_(std::move(db_path)) {}

  // Makes sure number is reserved before it is used: when it lies beyond
  // the reservation, the file is advanced past it and flushed first.
  util::Status Cover(int64_t number) EXCLUDES(mu_);
  // Gives back what this process reserved beyond used, the highest number
  // the database has handed out; for a clean stop, once no send runs.
  util::Status GiveBack(int64_t used) EXCLUDES(mu_);

 private:
  const std::string db_path_;
  util::Mutex mu_;
  int64_t reserved_ GUARDED_BY(mu_) = -1;  // -1: not read yet
};

}  // namespace server
