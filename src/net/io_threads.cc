#include "net/io_threads.h"

#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <string>
#include <system_error>
#include <thread>

#include "util/log.h"
#include "util/mutex.h"

namespace net {

constexpr auto kParkedThreadLife = std::chrono::seconds(30);

struct IoThreads::State {
  State(boost::asio::io_context& c, int w) : ioc(c), wanted(w < 1 ? 1 : w) {}

  boost::asio::io_context& ioc;
  const int wanted;
  util::Mutex mu;
  std::condition_variable wake;    // a parked thread is called back, or the end came
  std::condition_variable ended;   // a thread ended
  int threads GUARDED_BY(mu) = 0;  // alive
  int running GUARDED_BY(mu) = 0;  // not parked (those in handlers included)
  int in_handler GUARDED_BY(mu) = 0;
  int parked GUARDED_BY(mu) = 0;
  int calls GUARDED_BY(mu) = 0;  // parked threads called back that have not woken yet
  bool stopped GUARDED_BY(mu) = false;
};

namespace {

// Set by LeaveHandler: the thread parks once its current work is done.
thread_local bool park_after_work = false;
// Whether this thread runs an IoThreads' loop, and how deep it is in
// handler scopes.
thread_local bool io_thread = false;
thread_local int handler_depth = 0;

void Loop(const std::shared_ptr<IoThreads::State>& s) {
  io_thread = true;
  while (true) {
    if (park_after_work) {
      park_after_work = false;
      // Work this thread queued for itself to run next (a continuation) was
      // handed to the shared queue when its last handler returned, without
      // waking anyone; a thread waiting on the network would find it only
      // at its next event. Wake one now.
      boost::asio::post(s->ioc, [] {});
      util::MutexLock lock(s->mu);
      ++s->parked;
      auto deadline = std::chrono::steady_clock::now() + kParkedThreadLife;
      while (s->calls == 0 && !s->stopped && lock.WaitUntil(s->wake, deadline)) {
      }
      --s->parked;
      if (s->calls > 0) {
        --s->calls;  // the caller counted this thread as running again
        continue;
      }
      --s->threads;
      s->ended.notify_all();
      return;
    }
    try {
      if (s->ioc.run_one() == 0) break;  // out of work: the end
    } catch (const std::exception& e) {
      // Whatever threw ends its own work only; the thread serves on.
      util::LogLine(std::string("http: I/O thread: ") + e.what());
    } catch (...) {
      util::LogLine("http: I/O thread: unknown exception");
    }
  }
  util::MutexLock lock(s->mu);
  s->stopped = true;
  --s->running;
  --s->threads;
  s->wake.notify_all();
  s->ended.notify_all();
}

// Starts a thread running Loop; false if the system has none to give.
bool Spawn(const std::shared_ptr<IoThreads::State>& s) {
  try {
    std::thread([s] { Loop(s); }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

IoThreads::IoThreads(boost::asio::io_context& ioc, int wanted)
    : state_(std::make_shared<State>(ioc, wanted)) {}

void IoThreads::Run() {
  auto& s = *state_;
  {
    util::MutexLock lock(s.mu);
    s.threads += s.wanted;
    s.running += s.wanted;
    for (int i = 1; i < s.wanted; ++i) {
      if (!Spawn(state_)) {
        --s.threads;
        --s.running;
      }
    }
  }
  Loop(state_);
  util::MutexLock lock(s.mu);
  while (s.threads != 0) lock.Wait(s.ended);
}

bool OnIoDuty() { return io_thread && handler_depth == 0; }

void IoThreads::EnterHandler() {
  ++handler_depth;
  auto& s = *state_;
  util::MutexLock lock(s.mu);
  ++s.in_handler;
  if (s.running - s.in_handler >= 1) return;
  // This was the last thread free for I/O: another takes its place.
  ++s.running;
  if (s.parked > s.calls) {
    ++s.calls;
    s.wake.notify_one();
    return;
  }
  ++s.threads;
  if (!Spawn(state_)) {
    --s.threads;
    --s.running;
  }
}

void IoThreads::LeaveHandler() {
  --handler_depth;
  auto& s = *state_;
  util::MutexLock lock(s.mu);
  --s.in_handler;
  // Park if more threads than wanted run and another stays free for I/O.
  if (s.running > s.wanted && s.running - 1 - s.in_handler >= 1) {
    --s.running;
    park_after_work = true;
  }
}

}  // namespace net
