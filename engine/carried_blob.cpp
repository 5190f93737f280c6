// The engine's gzip stream as this build carries it (an object objcopy made from the stream
// itself), and the digest of the engine it holds, computed by the build from the same file.
#include <string_view>

#include "client/core/portable.h"
#include "client/core/version.h"
#include "engine/install.h"
#include "platform/folders.h"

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
  if (core::isPortableEdition()) {
    // Written anew at every connect through the protected writer, which checks the digest
    // of what it wrote and what stands there afterwards.
    if (Error err = core::securePortableDirectory(machineData)) return err;
    const std::string path = appRouterEngine(machineData);
    engineStream engine(carriedEngine());
    Error err = core::writeProtectedPortableStream(
        path, [&](char* buf, size_t n) { return engine.read(buf, n); }, carriedEngineDigest());
    if (err) return err;
    return core::writeProtectedPortableFile(
        platform::joinPath(platform::dirName(path), kEngineLicenceName), engineLicence());
  }
  return installEngine(machineData, carriedEngine(), carriedEngineDigest(), engineLicence());
}

}  // namespace kelvor::engine
