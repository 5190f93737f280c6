#include "engine/threadpool.h"

#include <system_error>
#include <thread>

namespace kelvor::engine {

ThreadPool::~ThreadPool() {
  std::unique_lock lock(mu_);
  closing_ = true;
  wake_.notify_all();
  ended_.wait(lock, [&] { return threads_ == 0; });
}

bool ThreadPool::run(std::function<void()> work) {
  std::unique_lock lock(mu_);
  if (waiting_ > queue_.size()) {
    queue_.push_back(std::move(work));
    wake_.notify_one();
    return true;
  }
  if (threads_ >= max_) return false;
  // The thread is counted before it runs, so a burst cannot overshoot the ceiling.
  threads_++;
  lock.unlock();
  try {
    std::thread([this, w = std::move(work)]() mutable { loop(std::move(w)); }).detach();
  } catch (const std::system_error&) {
    // Out of threads or memory for a stack: this work goes without, the engine goes on.
    lock.lock();
    threads_--;
    ended_.notify_all();
    return false;
  }
  return true;
}

void ThreadPool::setMaxThreads(int n) {
  std::lock_guard lock(mu_);
  max_ = n;
}

int ThreadPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

int ThreadPool::idleThreads() const {
  std::lock_guard lock(mu_);
  return int(waiting_);
}

void ThreadPool::loop(std::function<void()> first) {
  first();
  first = nullptr;
  std::unique_lock lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      auto work = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      work();
      work = nullptr;  // what the work held goes before the thread waits again
      lock.lock();
      continue;
    }
    if (closing_) break;
    waiting_++;
    bool woke = wake_.wait_for(lock, idle_, [&] { return !queue_.empty() || closing_; });
    waiting_--;
    if (!woke) break;
  }
  threads_--;
  // Notified under the lock: the pool may be gone as soon as the lock is let go.
  ended_.notify_all();
}

}  // namespace kelvor::engine
