// Threads for request handlers: a task starts at once on an idle thread or on
// a new one, so a handler that blocks never delays another. Threads left idle
// for a while end.
#pragma once

#include <functional>
#include <memory>

namespace net {

class WorkerPool {
 public:
  WorkerPool();
  // Waits for running tasks to end.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> task);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace net
