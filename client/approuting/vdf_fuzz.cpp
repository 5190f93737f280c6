// Steam text manifests come from folders any program can write: the value reader must take any
// bytes, and what it returns must be a part of them with only doubled backslashes folded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/approuting/catalog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (const char* key : {"appid", "name", "installdir", "path"}) {
    std::string v = kelvor::approuting::vdfValue(in, key);
    if (v.size() > in.size()) std::abort();
  }
  return 0;
}
