/*
 * Runs tasks on detached threads that share one State: Submit wakes an idle thread or starts a new
 * one, a thread ends after 30 idle seconds, and the destructor sets stopping and waits until the
 * threads have drained the queue and ended.
 */
#include "net/worker_pool.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace net {

constexpr auto kIdleThreadLife = std::chrono::seconds(30);

struct WorkerPool::State {
  std::mutex mu;
  std::condition_variable work;   // a task is queued, or stopping
  std::condition_variable ended;  // a thread ended
  std::deque<std::function<void()>> queue;
  int threads = 0;
  int idle = 0;
  bool stopping = false;
};

namespace {

void Work(std::shared_ptr<WorkerPool::State> s) {
  std::unique_lock lock(s->mu);
  while (true) {
    if (s->queue.empty()) {
      if (s->stopping) break;
      ++s->idle;
      bool woke =
          s->work.wait_for(lock, kIdleThreadLife, [&] { return !s->queue.empty() || s->stopping; });
      --s->idle;
      if (!woke) break;
      continue;
    }
    auto task = std::move(s->queue.front());
    s->queue.pop_front();
    lock.unlock();
    task();
    // Destroys the task's captures before relocking, so a capture whose destructor calls Submit
    // does not try to take mu while mu is held.
    task = nullptr;
    lock.lock();
  }
  --s->threads;
  s->ended.notify_all();
}

}  // namespace

WorkerPool::WorkerPool() : state_(std::make_shared<State>()) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(state_->mu);
  state_->stopping = true;
  state_->work.notify_all();
  state_->ended.wait(lock, [&] { return state_->threads == 0; });
}

void WorkerPool::Submit(std::function<void()> task) {
  std::lock_guard lock(state_->mu);
  state_->queue.push_back(std::move(task));
  // An idle thread still counts until it wakes and takes a task, so with 1 idle thread and 2
  // queued tasks a new thread starts for the second.
  if (static_cast<size_t>(state_->idle) >= state_->queue.size()) {
    state_->work.notify_one();
    return;
  }
  ++state_->threads;
  std::thread(Work, state_).detach();
}

}  // namespace net
