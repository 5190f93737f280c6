// Fuzzes the patch decoder: the first two bytes choose the target size, the next 64 bytes are
// the base, the rest is the patch file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/update/delta.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 66) return 0;
  uint64_t target = 1 + (static_cast<uint64_t>(data[0]) << 8 | data[1]);
  std::string_view all(reinterpret_cast<const char*>(data), size);
  (void)kelvor::update::decodeReleaseDeltaBytes(kelvor::Context(), all.substr(2, 64), target,
                                                all.substr(66));
  return 0;
}
