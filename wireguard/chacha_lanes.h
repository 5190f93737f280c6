// ChaCha20 blocks of many messages under one key, worked sixteen blocks at a time.
//
// The library's stream cipher works a message at a time in whole steps of sixteen blocks: a
// transport packet of 1,420 bytes (24 blocks with the one that keys the MAC) pays for 32, and
// every message pays the cipher's set-up besides. Here the blocks of a whole group of messages
// share the steps, so nearly every block computed is one that is used. Each lane carries its own
// message counter and block number; the key is common to the step. Processors with AVX-512 work
// sixteen blocks a step; those with AVX2 only, eight blocks twice.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvor::wg {

// The register width a step uses.
enum class CipherLanes { kAvx512, kAvx2 };

class ChachaLanes {
 public:
  static constexpr size_t kLanes = 16;

  // Whether this processor runs the lanes of that width (AVX-512 with byte masks, or AVX2);
  // when it runs neither, callers keep to the library's cipher.
  static bool available(CipherLanes width);
  // The widest this processor runs; valid only where one of them is available.
  static CipherLanes widest();

  explicit ChachaLanes(CipherLanes width) : width_(width) {}
  ~ChachaLanes();
  ChachaLanes(const ChachaLanes&) = delete;
  ChachaLanes& operator=(const ChachaLanes&) = delete;

  // The key of the blocks added from now on; blocks added under the previous key are worked
  // first.
  void setKey(const uint8_t key[32]);
  // out[0, len) = in[0, len) ^ block `block` of the keystream of the message whose nonce is the
  // 64-bit counter (four zero bytes, then the counter little-endian). in null: the keystream
  // itself. len is at most 64; out may equal in. Nothing is written before the block is worked:
  // at the latest on flush().
  void add(uint64_t counter, uint32_t block, const uint8_t* in, uint8_t* out, uint32_t len) {
    lanes_[n_] = Lane{counter, in, out, block, len};
    if (++n_ == kLanes) run();
  }
  // Works the blocks still waiting.
  void flush() {
    if (n_ > 0) run();
  }

 private:
  struct Lane {
    uint64_t counter;
    const uint8_t* in;
    uint8_t* out;
    uint32_t block;
    uint32_t len;
  };
  void run();

  const CipherLanes width_;
  uint32_t key_[8] = {};
  Lane lanes_[kLanes] = {};
  size_t n_ = 0;
};

}  // namespace kelvor::wg
