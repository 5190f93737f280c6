// Poly1305 tags of up to eight transport messages at once.
//
// The tag of a transport message covers its ciphertext, zero padding to 16 bytes and the two
// lengths (no associated data), so every block it hashes is a whole one. Eight messages' blocks
// go side by side through 52-bit multiply-add lanes (AVX-512 IFMA), or on processors with AVX2
// only through two sets of four 64-bit lanes holding 26-bit limbs; the library hashes one
// message at a time and pays its interface's set-up and tear-down on each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kelvor::wg {

struct PolyJob {
  const uint8_t* key = nullptr;  // the message's one-time key: r, then s
  const uint8_t* data = nullptr;
  size_t len = 0;
  uint8_t* tag = nullptr;  // 16 bytes
};

enum class TagLanes { kIfma, kAvx2 };

// Whether this processor runs the lanes of that kind; where it runs neither, callers keep to
// the library's MAC.
bool tagLanesAvailable(TagLanes kind);

// Writes each job's tag over data[0, len) as described above, eight jobs a step. The kind must
// be available.
void transportTags(std::span<const PolyJob> jobs, TagLanes kind);

}  // namespace kelvor::wg
