// A coroutine that suspends on one thread may resume on another: the lanes
// of the HTTP server run one io_context on several threads. Whatever Asio
// keeps per thread (its call stack, and through it the recycled coroutine
// frames, handler memory and cancellation slots) must then be read afresh
// after each resumption. clang 16 keeps a thread_local's address across a
// co_await at -O1 and above, so Asio's own per-thread state would be read
// from the thread the coroutine left; the build makes Asio look its state up
// through pthread keys instead (BOOST_ASIO_DISABLE_THREAD_KEYWORD_EXTENSION),
// which no compiler can cache. This test fails under clang without that.
//
// It is built by the release build (g++) and by the fuzz build (clang).
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/detail/thread_context.hpp>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using TopOfStack = asio::detail::thread_info_base*;

// Asio's per-thread call stack read outside any coroutine, so nothing read
// before a suspension can stand in for it.
[[gnu::noinline]] TopOfStack TopSeenFromOutside() {
  return asio::detail::thread_context::top_of_thread_call_stack();
}

struct Tally {
  std::atomic<int> resumptions{0};
  std::atomic<int> thread_changes{0};
  std::atomic<int> mismatches{0};
};

// Suspends `rounds` times; after each resumption compares the call stack
// read inline (inside the coroutine, as Asio's frame recycling reads it)
// with the one read from a function of its own.
asio::awaitable<void> Hop(int rounds, Tally& tally) {
  auto executor = co_await asio::this_coro::executor;
  std::thread::id last = std::this_thread::get_id();
  for (int i = 0; i < rounds; ++i) {
    TopOfStack before = asio::detail::thread_context::top_of_thread_call_stack();
    if (before != TopSeenFromOutside()) ++tally.mismatches;
    co_await asio::post(executor, asio::use_awaitable);
    TopOfStack after = asio::detail::thread_context::top_of_thread_call_stack();
    if (after != TopSeenFromOutside()) ++tally.mismatches;
    ++tally.resumptions;
    if (std::this_thread::get_id() != last) ++tally.thread_changes;
    last = std::this_thread::get_id();
  }
}

TEST(CoroutineThreads, AsioPerThreadStateIsReadOnTheThreadThatResumes) {
  constexpr int kCoroutines = 16;
  constexpr int kRounds = 2000;
  constexpr int kThreads = 4;
  asio::io_context ioc(kThreads);
  Tally tally;
  for (int c = 0; c < kCoroutines; ++c)
    asio::co_spawn(ioc, Hop(kRounds, tally), asio::detached);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([&ioc] { ioc.run(); });
  for (auto& t : threads) t.join();

  EXPECT_EQ(tally.resumptions.load(), kCoroutines * kRounds);
  // The check means something only if coroutines did move between threads.
  EXPECT_GT(tally.thread_changes.load(), 0);
  EXPECT_EQ(tally.mismatches.load(), 0)
      << "a coroutine read another thread's Asio state after resuming";
}

}  // namespace
