// Runs a tool server on the process's standard input and output.
#pragma once

#include "mcp/session.h"
#include "util/error.h"

namespace mcp {

// Serves one session on standard input and output until the host closes the
// input (success) or an interrupt signal arrives (the error "interrupted").
// Only protocol messages go to standard output. While it runs, SIGINT is
// caught and SIGPIPE ignored; both are restored before it returns.
util::Status ServeStdio(Server server);

}  // namespace mcp
