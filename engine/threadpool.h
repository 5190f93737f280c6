// Threads for the engine's flows. Each flow holds its thread for its whole life (it blocks in
// its sockets), so the pool has no upper bound: work runs on an idle thread when there is one
// and on a new thread otherwise. What the pool saves is the thread's creation on every new
// flow; a thread that found no work for the idle time ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace kelvor::engine {

class ThreadPool {
 public:
  explicit ThreadPool(std::chrono::milliseconds idle) : idle_(idle) {}
  // Ends the idle threads and waits until every thread has ended; work still running must be
  // made to end by its owner first.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Runs work on a thread of its own. Any thread may call.
  void run(std::function<void()> work);
  // Threads alive, busy or idle; and of those the idle ones.
  int threads() const;
  int idleThreads() const;

 private:
  void loop();

  const std::chrono::milliseconds idle_;
  mutable std::mutex mu_;
  std::condition_variable wake_;             // work came, or closing
  std::condition_variable ended_;            // a thread ended
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  size_t waiting_ = 0;                       // idle threads; guarded by mu_
  int threads_ = 0;                          // guarded by mu_
  bool closing_ = false;                     // guarded by mu_
};

}  // namespace kelvor::engine
