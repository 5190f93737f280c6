// The engine's gzip stream as this build carries it (an object objcopy made from the stream
// itself), and the digest of the engine it holds, computed by the build from the same file.
#include <string_view>

#include "engine/install.h"

extern "C" const char _binary_kelvor_engine_gz_start[];
extern "C" const char _binary_kelvor_engine_gz_end[];

#ifndef KELVOR_ENGINE_DIGEST_FILE
#error "KELVOR_ENGINE_DIGEST_FILE names the file holding the carried engine's digest"
#endif

namespace kelvor::engine {

std::string_view carriedEngine() {
  return std::string_view(
      _binary_kelvor_engine_gz_start,
      static_cast<size_t>(_binary_kelvor_engine_gz_end - _binary_kelvor_engine_gz_start));
}

std::string_view carriedEngineDigest() {
  static constexpr char digest[] = {
#include KELVOR_ENGINE_DIGEST_FILE
  };
  return std::string_view(digest, 64);
}

Error ensureAppRouter(const std::string& machineData) {
  return installEngine(machineData, carriedEngine(), carriedEngineDigest(), engineLicence());
}

}  // namespace kelvor::engine
