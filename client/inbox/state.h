// The inbox's share of the release manager, which keeps it under its own mutex, and the
// read-mark senders the manager waits for when it stops.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/inbox/records.h"

namespace kelvor::inbox {

// Every field is guarded by the release manager's mutex.
struct inboxState {
  notificationCache notices;  // the cache of `user`
  std::string user;           // whose cache it is; empty when none
  uint64_t generation = 0;    // moves whenever the cache changes owner
  // Caches waiting to be written, by user. One thread writes at a time (`saving`), outside the
  // mutex, and writes again whatever was queued meanwhile, so an older copy never lands last.
  std::map<std::string, notificationCache> unsaved;
  bool saving = false;
};

// Threads of their own that the owner waits for: each is joined once it has ended, and all of
// them by joinAll. Safe to use from several threads.
class threadSet {
 public:
  threadSet() = default;
  threadSet(const threadSet&) = delete;
  threadSet& operator=(const threadSet&) = delete;
  ~threadSet() { joinAll(); }

  void start(std::function<void()> fn);
  // Waits for every thread started before the call.
  void joinAll();
  size_t running();

 private:
  struct entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::mutex mu_;
  std::vector<entry> threads_;  // guarded by mu_
};

}  // namespace kelvor::inbox
