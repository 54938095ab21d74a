// The JSON messages of the server's admin page, with the conventions of the
// mail protocol's messages (messages.h): compact JSON and a newline, keys in
// the order given here, lenient reading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace api {

// One box as the admin page lists it. Sizes and counts include letters that
// have expired but are not yet deleted.
struct BoxInfo {
  std::string address;
  std::string fingerprint;             // of the box's key
  int64_t created = 0;                 // Unix seconds
  int64_t used_bytes = 0;              // sum of the sizes of its letters
  int64_t letters = 0;                 // count of its letters
  std::optional<int64_t> max_bytes;    // its own byte limit; null when none
  std::optional<int64_t> max_letters;  // its own letter-count limit; null when none
  int64_t limit_bytes = 0;             // the byte limit in force
  int64_t limit_letters = 0;           // the letter-count limit in force
  bool admin = false;                  // the box belongs to an administrator
};

struct BoxList {
  std::vector<BoxInfo> boxes;
};

struct ServerState {
  std::string address;  // the signed-in administrator
  std::string name;     // the server name
  std::string version;
  int64_t uptime = 0;    // seconds since the server started
  int64_t db_bytes = 0;  // the database file and its "-wal" file
  int64_t boxes = 0;
  int64_t letters = 0;
  int64_t cert_not_after = 0;  // Unix seconds; 0 when unknown
  int64_t limit_bytes = 0;     // the server-wide byte limit of a box
  int64_t limit_letters = 0;   // the server-wide letter-count limit of a box
  // The database file was removed or replaced under the running server,
  // which then refuses every write until it is restarted.
  bool db_moved = false;
  // Bytes free on the disk of the database; -1 when unknown.
  int64_t disk_free = -1;
};

// The answer to a sign-in.
struct AdminLogin {
  std::string address;
};

struct BoxAddRequest {
  std::string request;  // one key.pub line
};

struct BoxAddResponse {
  std::string address;
  std::string fingerprint;
};

// Both limits replace the box's pair; null (or a missing key) is no limit.
struct BoxLimitsRequest {
  std::optional<int64_t> max_bytes;
  std::optional<int64_t> max_letters;
};

struct BoxDeleteRequest {
  std::string confirm;  // the box's address typed again
};

std::string ToJSON(const BoxInfo& v);
std::string ToJSON(const BoxList& v);
std::string ToJSON(const ServerState& v);
std::string ToJSON(const AdminLogin& v);
std::string ToJSON(const BoxAddRequest& v);
std::string ToJSON(const BoxAddResponse& v);
std::string ToJSON(const BoxLimitsRequest& v);
std::string ToJSON(const BoxDeleteRequest& v);

util::Status FromJSON(std::string_view text, BoxAddRequest* out);
util::Status FromJSON(std::string_view text, BoxLimitsRequest* out);
util::Status FromJSON(std::string_view text, BoxDeleteRequest* out);

}  // namespace api
