// The answers every handler of the mail server writes through: the value as
// JSON with status 200; the error body of a protocol code with its status;
// and, for a failure, the log line "<pattern>: <error>" and the answer
// internal.
#pragma once

#include <string>
#include <string_view>

#include "net/http.h"
#include "util/error.h"

namespace server {

// One request as a handler sees it, with the route pattern that matched
// (for the log line of an internal failure).
struct Call {
  net::Request& q;
  net::Response& w;
  std::string_view pattern;
};

void Reply(net::Response& w, std::string json);
void Fail(net::Response& w, std::string_view code);
void InternalError(Call& c, const util::Error& err);
// True when result failed, after answering internal.
template <class T>
bool Internal(Call& c, const util::Result<T>& result) {
  if (result) return false;
  InternalError(c, result.error());
  return true;
}

}  // namespace server
