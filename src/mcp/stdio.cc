#include "mcp/stdio.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace mcp {
namespace {

std::atomic<int> interrupt_fd = -1;

void OnInterrupt(int) {
  int saved = errno;
  int fd = interrupt_fd.load();
  if (fd >= 0) (void)!write(fd, "i", 1);
  errno = saved;
}

}  // namespace

util::Status ServeStdio(Server server, const std::function<void()>& abort_call) {
  int stop[2];
  if (pipe2(stop, O_CLOEXEC | O_NONBLOCK) != 0) {
    return util::Fail(std::string("pipe: ") + std::strerror(errno));
  }
  auto session = Session::New(std::move(server), LineWriter(STDOUT_FILENO));
  if (!session) {
    close(stop[0]);
    close(stop[1]);
    return util::Fail(session.error());
  }
  interrupt_fd = stop[1];
  struct sigaction on_interrupt = {}, ignore = {}, old_interrupt, old_pipe;
  on_interrupt.sa_handler = OnInterrupt;
  sigemptyset(&on_interrupt.sa_mask);
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGINT, &on_interrupt, &old_interrupt);
  sigaction(SIGPIPE, &ignore, &old_pipe);

  util::Status result = Serve(**session, STDIN_FILENO, stop[0], abort_call);
  session->reset();

  sigaction(SIGINT, &old_interrupt, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  interrupt_fd = -1;
  close(stop[0]);
  close(stop[1]);
  return result;
}

}  // namespace mcp
