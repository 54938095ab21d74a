// Runs a tool server on the process's standard input and output.
#pragma once

#include <functional>

#include "mcp/session.h"
#include "util/error.h"

namespace mcp {

// Serves one session on standard input and output until the host closes the
// input (success) or an interrupt signal arrives (the error "interrupted":
// queued calls are dropped and abort_call, when given, is called to make the
// running one return soon). Only protocol messages go to standard output.
// While it runs, SIGINT is caught and SIGPIPE ignored; both are restored
// before it returns.
util::Status ServeStdio(Server server, const std::function<void()>& abort_call = {});

}  // namespace mcp
