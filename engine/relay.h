// The relay between an app's connection and its outbound: each direction moves on its own
// thread until its end, which it passes on by shutting the other socket's write side.
#pragma once

#include <atomic>
#include <cstdint>

namespace kelvor::engine {

enum class RelayMode {
  kSplice,  // through a pipe, falling back to copying when no pipe can be had
  kCopy,    // through a buffer of this process
};

// Moves what arrives on `from` to `to` until `from` ends, counting the bytes moved. False when
// it ended in an error, which the caller turns into closing both directions.
bool relayOneWay(int from, int to, std::atomic<uint64_t>& counter,
                 RelayMode mode = RelayMode::kSplice);

}  // namespace kelvor::engine
