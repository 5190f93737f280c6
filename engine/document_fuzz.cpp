// Any bytes as an engine document: parsing must end in a document or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto d =
      kelvor::engine::parseDocument(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)d.ok();
  return 0;
}
