/*
 * Checks that an open InterruptPipe turns each SIGINT into a kInterrupt byte on its read end, and
 * that Wake writes some other non-zero byte. It also checks that leaving the pipe's scope puts
 * back the handler that was installed before Open. Earlier counts its calls, so a non-zero count
 * while the pipe is open would show that a signal got past the pipe.
 */
#include "util/interrupt.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace util {
namespace {

std::atomic<int> earlier_calls = 0;
void Earlier(int) { earlier_calls++; }

// The next byte of fd within a second, or 0.
char NextByte(int fd) {
  pollfd p = {fd, POLLIN, 0};
  // poll waits at most 1000 ms; a timeout, an error or a failed read all come back as 0.
  if (poll(&p, 1, 1000) != 1) return 0;
  char c = 0;
  return read(fd, &c, 1) == 1 ? c : 0;
}

TEST(InterruptPipe, CtrlCBecomesAByteAndTheEarlierHandlerComesBack) {
  struct sigaction earlier = {}, saved = {};
  earlier.sa_handler = Earlier;
  sigemptyset(&earlier.sa_mask);
  ASSERT_EQ(sigaction(SIGINT, &earlier, &saved), 0);
  {
    auto pipe = InterruptPipe::Open();
    ASSERT_TRUE(pipe.has_value());
    int fd = (*pipe)->ReadFd();
    // Two interrupts: the process lives on and each one arrives.
    ASSERT_EQ(raise(SIGINT), 0);
    ASSERT_EQ(raise(SIGINT), 0);
    EXPECT_EQ(NextByte(fd), InterruptPipe::kInterrupt);
    EXPECT_EQ(NextByte(fd), InterruptPipe::kInterrupt);
    (*pipe)->Wake();
    char woken = NextByte(fd);
    EXPECT_NE(woken, 0);
    EXPECT_NE(woken, InterruptPipe::kInterrupt);
    EXPECT_EQ(earlier_calls, 0);
  }
  // Once the pipe is gone, SIGINT reaches Earlier again; the sigaction after this puts back
  // whatever handler ran before the test.
  ASSERT_EQ(raise(SIGINT), 0);
  EXPECT_EQ(earlier_calls, 1);
  sigaction(SIGINT, &saved, nullptr);
}

}  // namespace
}  // namespace util
