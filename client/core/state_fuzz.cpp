// Fuzzes the state decoder and the migration over any text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/core/state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelvor::core::localState st;
  (void)kelvor::core::decodeStateInto(std::string_view(reinterpret_cast<const char*>(data), size),
                                      st);
  st.migrateAppRouting();
  (void)kelvor::core::encodeState(st);
  return 0;
}
