/*
 * Stamps the message with local time and writes the whole line in one fwrite under a
 * function-static mutex, so lines from concurrent threads never interleave.
 */
#include "util/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace util {

void LogLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = std::string(stamp) + std::string(message) + "\n";
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace util
