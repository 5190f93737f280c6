// The notice queue between the pipe reader and the loop thread: at most 16 notices; a notice
// that finds it full is dropped (it gets no result), so a flood cannot grow the companion.
#pragma once

#include <deque>
#include <mutex>
#include <optional>

#include "internal/desktopbridge/message.h"

namespace kelvor::companion {

class NoticeQueue {
 public:
  static constexpr size_t kCapacity = 16;
  // False when the queue is full.
  bool tryPush(desktopbridge::Message m) {
    std::lock_guard lk(mu_);
    if (q_.size() >= kCapacity) return false;
    q_.push_back(std::move(m));
    return true;
  }
  std::optional<desktopbridge::Message> tryPop() {
    std::lock_guard lk(mu_);
    if (q_.empty()) return std::nullopt;
    auto m = std::move(q_.front());
    q_.pop_front();
    return m;
  }

 private:
  std::mutex mu_;
  std::deque<desktopbridge::Message> q_;  // guarded by mu_
};

}  // namespace kelvor::companion
