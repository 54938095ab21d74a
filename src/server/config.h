// The mail server's settings and its clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace server {

// The server's settings, filled by the serve command.
struct Config {
  std::string domain;           // HTTPS host name; lowered for signature checks
  std::chrono::seconds ttl{0};  // lifetime of a letter
  int64_t box_limit = 0;        // byte limit of a box, and of any single letter
  int64_t box_letters = 0;      // letter-count limit of a box; 0 or less means 10000
  int64_t letter_limit = 0;     // a letter may be this plus 64 KiB, notes twice this plus 64 KiB
  int64_t request_limit = 0;    // largest body of a signed request
  std::string name;             // server name; empty: no discovery document
  std::vector<std::string> admins;  // administrator addresses
  std::string version;              // the program's version
  // Expiry of the certificate in use as Unix seconds, 0 when unknown; may be
  // absent.
  std::function<int64_t()> cert_expiry;
};

using Clock = std::function<std::chrono::system_clock::time_point()>;

// Whole seconds of the clock's time.
inline int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace server
