#include "engine/threadpool.h"

#include <thread>

namespace kelvor::engine {

ThreadPool::~ThreadPool() {
  std::unique_lock lock(mu_);
  closing_ = true;
  wake_.notify_all();
  ended_.wait(lock, [&] { return threads_ == 0; });
}

void ThreadPool::run(std::function<void()> work) {
  std::unique_lock lock(mu_);
  queue_.push_back(std::move(work));
  if (waiting_ >= queue_.size()) {
    wake_.notify_one();
    return;
  }
  threads_++;
  lock.unlock();
  std::thread([this] { loop(); }).detach();
}

int ThreadPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

int ThreadPool::idleThreads() const {
  std::lock_guard lock(mu_);
  return int(waiting_);
}

void ThreadPool::loop() {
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
