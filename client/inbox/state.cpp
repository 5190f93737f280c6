/*
 * Runs each function on a thread of its own and keeps it until joined: start joins threads whose
 * function has returned, and joinAll takes the whole list.
 */
#include "client/inbox/state.h"

#include <algorithm>
#include <iterator>

namespace kelvor::inbox {

void threadSet::start(std::function<void()> fn) {
  // The flag is set only after fn returns, so a thread seen as ended joins promptly.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::vector<entry> finished;
  {
    std::lock_guard lk(mu_);
    // Threads that have ended are joined here, so a long session does not pile them up.
    auto split = std::partition(threads_.begin(), threads_.end(),
                                [](const entry& e) { return !e.ended->load(); });
    std::move(split, threads_.end(), std::back_inserter(finished));
    threads_.erase(split, threads_.end());
    threads_.push_back(entry{std::thread([fn = std::move(fn), ended] {
                               fn();
                               ended->store(true);
                             }),
                             ended});
  }
  // Joining happens after the lock is released, so other callers are not held up.
  for (auto& e : finished) e.thread.join();
}

void threadSet::joinAll() {
  std::vector<entry> all;
  {
    std::lock_guard lk(mu_);
    all.swap(threads_);
  }
  for (auto& e : all) {
    // A thread cannot join itself, since std::thread::join would throw, so a call from one of the
    // set's own threads detaches it.
    if (e.thread.get_id() == std::this_thread::get_id()) {
      e.thread.detach();
    } else {
      e.thread.join();
    }
  }
}

size_t threadSet::running() {
  std::lock_guard lk(mu_);
  return static_cast<size_t>(std::count_if(threads_.begin(), threads_.end(),
                                           [](const entry& e) { return !e.ended->load(); }));
}

}  // namespace kelvor::inbox
