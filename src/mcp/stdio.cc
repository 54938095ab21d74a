/*
 * Runs one tool session over standard input and output: it opens an interrupt pipe, builds a
 * session that writes lines to standard output, and serves until the serving loop returns. SIGPIPE
 * is ignored only around the serve call and its teardown.
 */
#include "mcp/stdio.h"

#include <signal.h>
#include <unistd.h>

#include "util/interrupt.h"

namespace mcp {

util::Status ServeStdio(Server server, const std::function<void()>& abort_call) {
  auto interrupts = util::InterruptPipe::Open();
  if (!interrupts) return util::Fail(interrupts.error());
  auto session = Session::New(std::move(server), LineWriter(STDOUT_FILENO));
  if (!session) return util::Fail(session.error());
  struct sigaction ignore = {}, old_pipe;
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  // With SIGPIPE ignored, a write to a closed standard output fails with EPIPE instead of ending
  // the process.
  sigaction(SIGPIPE, &ignore, &old_pipe);

  util::Status result = Serve(**session, STDIN_FILENO, (*interrupts)->ReadFd(), abort_call);
  // The session is torn down before SIGPIPE is restored, so any write it makes while closing still
  // meets the ignored signal.
  session->reset();

  sigaction(SIGPIPE, &old_pipe, nullptr);
  return result;
}

}  // namespace mcp
