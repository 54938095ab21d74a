// The threads that run a server's io_context, each of which also runs request
// handlers.
//
// A handler runs on the thread that read its request, so a quick handler
// costs no hand-over to another thread. While a handler runs, its thread does
// no I/O; so that a handler that blocks (on the database, say) holds up only
// its own request, a handler never starts on the last thread free for I/O
// without first bringing in a spare thread (a parked one, or a new one).
// A thread back from a handler parks when more threads than wanted are free
// for I/O; parked threads end after a while.
#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>

namespace net {

class IoThreads {
 public:
  // `wanted` threads run I/O when no handler runs (at least one).
  IoThreads(boost::asio::io_context& ioc, int wanted);
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  // Runs the io_context on the calling thread and on wanted - 1 more (plus
  // spares as handlers need them) until it runs out of work; returns once
  // every one of these threads has ended.
  void Run();

  // Called on one of these threads around a handler (see HandlerScope).
  void EnterHandler();
  void LeaveHandler();

  class HandlerScope {
   public:
    explicit HandlerScope(IoThreads& threads) : threads_(threads) { threads_.EnterHandler(); }
    ~HandlerScope() { threads_.LeaveHandler(); }
    HandlerScope(const HandlerScope&) = delete;
    HandlerScope& operator=(const HandlerScope&) = delete;

   private:
    IoThreads& threads_;
  };

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// True on a thread of an IoThreads while it is free for I/O: not inside a
// HandlerScope, where it runs a handler or other work that may block.
bool OnIoDuty();

}  // namespace net
