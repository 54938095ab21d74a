// Writing and reading the api module's messages: the shared form of every
// ToJSON and FromJSON (internal to the module).
#pragma once

#include <boost/json.hpp>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/json_lenient.h"

namespace api {

// A message as written: compact JSON and a line feed.
inline std::string Line(const boost::json::value& v) { return util::json::Marshal(v) + "\n"; }

// Parses text as one JSON object and hands it to read.
template <class Read>
util::Status ReadObject(std::string_view text, Read read) {
  auto obj = util::json::ParseObject(text);
  if (!obj) return util::Fail(obj.error());
  return read(*obj);
}

}  // namespace api
