/*
 * Turns the admin page's structs into JSON lines and reads the three requests back, through the
 * Line and ReadObject helpers. Keys are written in the order of the brace lists, which boost::json
 * objects keep. An unset optional limit goes out as null.
 */
#include "api/admin.h"

#include <boost/json.hpp>

#include "api/json_io.h"
#include "util/json_lenient.h"

namespace api {
namespace {

namespace json = boost::json;

// Maps nullopt to JSON null, so a box without its own limit shows null rather than a number.
json::value OrNull(const std::optional<int64_t>& v) {
  if (!v) return nullptr;
  return *v;
}

// Shared by the single-box answer and by each entry of the list, so both carry the same keys in
// the same order.
json::object BoxObject(const BoxInfo& b) {
  return {{"address", b.address},
          {"fingerprint", b.fingerprint},
          {"created", b.created},
          {"used_bytes", b.used_bytes},
          {"letters", b.letters},
          {"max_bytes", OrNull(b.max_bytes)},
          {"max_letters", OrNull(b.max_letters)},
          {"limit_bytes", b.limit_bytes},
          {"limit_letters", b.limit_letters},
          {"admin", b.admin}};
}

// An integer member that may be null or missing (nullopt).
util::Status ReadOptionalInt(const json::object& o, std::string_view key,
                             std::optional<int64_t>& out) {
  const json::value* v = util::json::Find(o, key);
  // Missing and null both clear out, so a request that leaves out a limit removes it rather than
  // keeping the old value. Any other value is left to ReadInt to accept or refuse.
  if (v == nullptr || v->is_null()) {
    out.reset();
    return util::Ok();
  }
  int64_t n = 0;
  if (auto st = util::json::ReadInt(o, key, n); !st) return st;
  out = n;
  return util::Ok();
}

}  // namespace

std::string ToJSON(const BoxInfo& v) { return Line(BoxObject(v)); }

std::string ToJSON(const BoxList& v) {
  json::array boxes;
  boxes.reserve(v.boxes.size());
  for (const BoxInfo& b : v.boxes) boxes.push_back(BoxObject(b));
  // The boxes go inside an object under "boxes" rather than as a bare array.
  return Line(json::object{{"boxes", std::move(boxes)}});
}

std::string ToJSON(const ServerState& v) {
  return Line(json::object{{"address", v.address},
                           {"name", v.name},
                           {"version", v.version},
                           {"uptime", v.uptime},
                           {"db_bytes", v.db_bytes},
                           {"boxes", v.boxes},
                           {"letters", v.letters},
                           {"cert_not_after", v.cert_not_after},
                           {"limit_bytes", v.limit_bytes},
                           {"limit_letters", v.limit_letters},
                           {"db_moved", v.db_moved},
                           {"disk_free", v.disk_free}});
}

std::string ToJSON(const AdminLogin& v) { return Line(json::object{{"address", v.address}}); }

std::string ToJSON(const BoxAddRequest& v) { return Line(json::object{{"request", v.request}}); }

std::string ToJSON(const BoxAddResponse& v) {
  return Line(json::object{{"address", v.address}, {"fingerprint", v.fingerprint}});
}

std::string ToJSON(const BoxLimitsRequest& v) {
  // Both members are written even when unset, as null, which FromJSON reads back as no limit.
  return Line(
      json::object{{"max_bytes", OrNull(v.max_bytes)}, {"max_letters", OrNull(v.max_letters)}});
}

std::string ToJSON(const BoxDeleteRequest& v) { return Line(json::object{{"confirm", v.confirm}}); }

util::Status FromJSON(std::string_view text, BoxAddRequest* out) {
  return ReadObject(text, [out](const json::object& o) {
    return util::json::ReadString(o, "request", out->request);
  });
}

util::Status FromJSON(std::string_view text, BoxLimitsRequest* out) {
  return ReadObject(text, [out](const json::object& o) -> util::Status {
    // Stops at the first bad member, so a bad max_letters leaves max_bytes already set in *out.
    if (auto st = ReadOptionalInt(o, "max_bytes", out->max_bytes); !st) return st;
    return ReadOptionalInt(o, "max_letters", out->max_letters);
  });
}

util::Status FromJSON(std::string_view text, BoxDeleteRequest* out) {
  return ReadObject(text, [out](const json::object& o) {
    return util::json::ReadString(o, "confirm", out->confirm);
  });
}

}  // namespace api
