// Threads for the engine's flows. A TCP flow holds its threads for its whole life (it blocks
// in its sockets), so work runs on an idle thread when there is one and on a new thread
// otherwise, never queued behind busy work. What the pool saves is the thread's creation on
// every new flow; a thread that found no work for the idle time ends. The number of threads
// has a ceiling: work beyond it, or work for which the system will not start a thread, is
// refused and the caller refuses that one flow instead of the engine going down.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace kelvor::engine {

class ThreadPool {
 public:
  ThreadPool(std::chrono::milliseconds idle, int maxThreads) : idle_(idle), max_(maxThreads) {}
  // Ends the idle threads and waits until every thread has ended; work still running must be
  // made to end by its owner first.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Runs work on a thread of its own. False, with the work dropped unrun, when every thread
  // is busy and no new one may or can be started. Any thread may call.
  [[nodiscard]] bool run(std::function<void()> work);
  // Changes the ceiling for threads started from now on.
  void setMaxThreads(int n);
  // Threads alive, busy or idle; and of those the idle ones.
  int threads() const;
  int idleThreads() const;

 private:
  // Runs `first`, then work from the queue until idle or closing.
  void loop(std::function<void()> first);

  const std::chrono::milliseconds idle_;
  int max_;  // guarded by mu_
  mutable std::mutex mu_;
  std::condition_variable wake_;             // work came, or closing
  std::condition_variable ended_;            // a thread ended
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  size_t waiting_ = 0;                       // idle threads; guarded by mu_
  int threads_ = 0;                          // guarded by mu_
  bool closing_ = false;                     // guarded by mu_
};

}  // namespace kelvor::engine
