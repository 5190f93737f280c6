#include "client/tunnel/staging.h"

#include "client/core/files.h"
#include "client/core/locations.h"
#include "client/core/portable.h"
#include "client/core/version.h"
#include "client/tunnel/adapter.h"
#include "platform/file.h"
#include "platform/folders.h"

namespace kelvor::tunnel {

namespace {

// Hashes the open image and copies it from the same descriptor, so the copy is checked
// against the digest its folder is named by.
Result<std::string> stageImage(platform::File& image, const std::string& root) {
  if (Error err = core::securePortableDirectory(root)) return err;
  auto digest = core::openFileSHA256(image);
  if (!digest.ok()) return digest.error();
  const std::string runtime = platform::joinPath(root, "runtime");
  const std::string folder = platform::joinPath(runtime, *digest);
  if (Error err = core::securePortableDirectory(runtime)) return err;
  if (Error err = core::securePortableDirectory(folder)) return err;

  if (Error err = image.seek(0)) return err;
  const std::string staged = platform::joinPath(folder, kStagedExecutableName);
  Error err = core::writeProtectedPortableStream(
      staged, [&](char* buf, size_t n) { return image.read(buf, n); }, *digest);
  if (err) return err;
  err = core::writeProtectedPortableFile(platform::joinPath(folder, kAdapterLibraryName),
                                         carriedDLL());
  if (err) return err;
  return staged;
}

}  // namespace

Result<std::string> stagePortableService(const std::string& exe) {
  if (!core::isPortableEdition()) return exe;
  // The portable copy's folder may belong to an ordinary user who can put another file under
  // its name at any time: what is staged is the image this process runs, never the file that
  // now has that name.
  auto image = platform::File::openOwnImage();
  if (!image.ok()) return image.error();
  return stageImage(*image, core::programData());
}

Result<std::string> portableRuntimeFolder() {
  auto image = platform::File::openOwnImage();
  if (!image.ok()) return image.error();
  auto digest = core::openFileSHA256(*image);
  if (!digest.ok()) return digest.error();
  return platform::joinPath(platform::joinPath(core::programData(), "runtime"), *digest);
}

Result<std::string> stagePortableServiceAt(const std::string& exe, const std::string& root) {
  auto image = platform::File::open(exe, platform::File::kRead);
  if (!image.ok()) return image.error();
  return stageImage(*image, root);
}

}  // namespace kelvor::tunnel
