// The "kelvor-delta-v1" patch format: exactly one gzip member holding the magic "KELVORD1" and
// a list of copy and insert instructions that rebuild a new executable from an older one.
// decodeReleaseDelta is pure streaming over three small interfaces, so the same code runs on
// files (delta_apply.h), on memory (tests, fuzzing) and never holds a whole file in memory.
// Every bound is checked before the bytes it covers are touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace kelvor::update {

inline constexpr uint64_t kMaxDeltaFileSize = 268435456;  // base and target: 1 byte to 256 MiB
inline constexpr uint64_t kMaxDeltaInstructions = 1048576;
inline constexpr std::string_view kDeltaMagic = "KELVORD1";
inline constexpr uint8_t kDeltaEnd = 0x00;
inline constexpr uint8_t kDeltaCopy = 0x01;
inline constexpr uint8_t kDeltaInsert = 0x02;

// The end of a stream where more was needed, and the end of a stream where an instruction
// was expected: the read errors the decoder passes on as they are.
const Error& errUnexpectedEOF();  // "unexpected EOF"
const Error& errEOF();            // "EOF"

// The installed executable, read at any offset. Returns 0 at or past its end.
class deltaBase {
 public:
  virtual ~deltaBase() = default;
  virtual Result<size_t> readAt(void* buf, size_t n, uint64_t offset) = 0;
};
// The raw patch file, read from its start. Returns 0 at its end.
class deltaSource {
 public:
  virtual ~deltaSource() = default;
  virtual Result<size_t> read(void* buf, size_t n) = 0;
};
// Where the rebuilt executable goes.
class deltaSink {
 public:
  virtual ~deltaSink() = default;
  virtual Error write(const void* buf, size_t n) = 0;
};

// Decodes the patch against the base and writes the output. baseSize is the signed size of
// the base, targetSize the signed size of the result. Checks ctx before every read.
Error decodeReleaseDelta(const Context& ctx, deltaBase& base, uint64_t baseSize,
                         uint64_t targetSize, deltaSource& patch, deltaSink& out);

// Bytes to bytes: the base is the whole of `base`.
Result<std::string> decodeReleaseDeltaBytes(const Context& ctx, std::string_view base,
                                            uint64_t targetSize, std::string_view patch);

}  // namespace kelvor::update
