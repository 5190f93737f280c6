// One session's transport keys, made by a finished handshake: the send key with its message
// counter and the receive key with its replay window. Keys are zeroed when the keypair dies.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "internal/base/clock.h"
#include "wireguard/keys.h"
#include "wireguard/replay.h"

namespace kelvor::wg {

struct Keypair {
  Key send{};
  Key recv{};
  std::atomic<uint64_t> sendCounter{0};
  std::mutex replayMu;
  ReplayWindow replay;  // guarded by replayMu
  bool initiator = false;
  Clock::TimePoint created{};
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;

  ~Keypair() {
    wipe(send);
    wipe(recv);
  }
};

}  // namespace kelvor::wg
