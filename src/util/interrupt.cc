/*
 * Turns SIGINT into a byte on a pipe. Open installs OnInterrupt, which finds the write end through
 * the atomic interrupt_fd. The destructor restores the old handler and clears interrupt_fd before
 * closing the pipe, so the handler never writes to a closed descriptor.
 */
#include "util/interrupt.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace util {
namespace {

std::atomic<int> interrupt_fd = -1;

void OnInterrupt(int) {
  // errno is saved and restored so the interrupted code sees its own value.
  int saved = errno;
  int fd = interrupt_fd.load();
  if (fd >= 0) (void)!write(fd, &InterruptPipe::kInterrupt, 1);
  errno = saved;
}

}  // namespace

Result<std::unique_ptr<InterruptPipe>> InterruptPipe::Open() {
  std::unique_ptr<InterruptPipe> pipe(new InterruptPipe);
  if (pipe2(pipe->fds_, O_CLOEXEC) != 0) return Fail(std::string("pipe: ") + std::strerror(errno));
  // The handler's write must never block, even with the pipe full.
  fcntl(pipe->fds_[1], F_SETFL, fcntl(pipe->fds_[1], F_GETFL) | O_NONBLOCK);
  interrupt_fd = pipe->fds_[1];
  struct sigaction on_interrupt = {};
  on_interrupt.sa_handler = OnInterrupt;
  sigemptyset(&on_interrupt.sa_mask);
  sigaction(SIGINT, &on_interrupt, &pipe->old_);
  return pipe;
}

InterruptPipe::~InterruptPipe() {
  sigaction(SIGINT, &old_, nullptr);
  interrupt_fd = -1;
  close(fds_[0]);
  close(fds_[1]);
}

void InterruptPipe::Wake() { (void)!write(fds_[1], "w", 1); }

}  // namespace util
