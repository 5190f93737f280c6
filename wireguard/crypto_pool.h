// Sealing and opening a batch on several cores at once. The calling thread posts the batch,
// works on it itself, and returns once every packet is done, so the batch keeps its order and
// counters, replay windows and timers stay with the caller. Workers that wake up late find the
// batch already finished and go back to sleep: a small batch costs the caller nothing but a
// post, and the caller never waits for a worker that has not started.
//
// One batch at a time per pool: a batch posted while another runs is done on its caller alone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvor::wg {

class CryptoPool {
 public:
  // workers: threads besides the caller; 0 runs every batch on the caller alone.
  explicit CryptoPool(size_t workers);
  ~CryptoPool();
  CryptoPool(const CryptoPool&) = delete;
  CryptoPool& operator=(const CryptoPool&) = delete;

  size_t workers() const { return threads_.size(); }

  // Calls fn(i) once for every i in [0, n), on the caller and the workers; returns when all ran.
  template <class F>
  void run(size_t n, F& fn) {
    runRaw(
        n, [](void* ctx, size_t i) { (*static_cast<F*>(ctx))(i); }, &fn);
  }

 private:
  using Task = void (*)(void*, size_t);
  void runRaw(size_t n, Task task, void* ctx);
  void work(Task task, void* ctx, size_t n);
  void loop();

  std::mutex busy_;  // held by the caller whose batch the workers serve
  std::mutex mu_;
  std::condition_variable wake_, idle_;
  uint64_t generation_ = 0;  // guarded by mu_: one per batch
  bool open_ = false;        // guarded by mu_: the batch still takes helpers
  int helping_ = 0;          // guarded by mu_: workers inside the current batch
  bool stop_ = false;        // guarded by mu_
  Task task_ = nullptr;      // guarded by mu_
  void* ctx_ = nullptr;      // guarded by mu_
  size_t n_ = 0;             // guarded by mu_
  std::atomic<size_t> next_{0};
  std::vector<std::thread> threads_;
};

}  // namespace kelvor::wg
