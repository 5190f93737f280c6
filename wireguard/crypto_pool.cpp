#include "wireguard/crypto_pool.h"

#include "wireguard/keys.h"

namespace kelvor::wg {

namespace {
// Items taken at once. The device's items are whole groups of packets, each worth a share of its
// own; a batch of a single item is run on its caller.
constexpr size_t kChunk = 1;
}  // namespace

CryptoPool::CryptoPool(size_t workers) {
  for (size_t i = 0; i < workers; i++) threads_.emplace_back([this] { loop(); });
}

CryptoPool::~CryptoPool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void CryptoPool::work(Task task, void* ctx, size_t n) {
  for (;;) {
    size_t start = next_.fetch_add(kChunk, std::memory_order_relaxed);
    if (start >= n) return;
    size_t end = std::min(n, start + kChunk);
    for (size_t i = start; i < end; i++) task(ctx, i);
  }
}

void CryptoPool::runRaw(size_t n, Task task, void* ctx) {
  std::unique_lock busy(busy_, std::defer_lock);
  if (threads_.empty() || n <= kChunk || !busy.try_lock()) {
    for (size_t i = 0; i < n; i++) task(ctx, i);
    return;
  }
  {
    std::lock_guard lock(mu_);
    task_ = task;
    ctx_ = ctx;
    n_ = n;
    next_.store(0, std::memory_order_relaxed);
    open_ = true;
    generation_++;
  }
  wake_.notify_all();
  work(task, ctx, n);
  // Every packet is taken; only those helping right now are waited for.
  std::unique_lock lock(mu_);
  open_ = false;
  idle_.wait(lock, [&] { return helping_ == 0; });
}

void CryptoPool::loop() {
  warmUpThread();
  uint64_t seen = 0;
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || (open_ && generation_ != seen); });
    if (stop_) return;
    seen = generation_;
    Task task = task_;
    void* ctx = ctx_;
    size_t n = n_;
    helping_++;
    lock.unlock();
    work(task, ctx, n);
    lock.lock();
    if (--helping_ == 0) idle_.notify_all();
  }
}

}  // namespace kelvor::wg
