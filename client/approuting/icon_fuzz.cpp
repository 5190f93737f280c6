// Icons come from any executable or icon file on the machine: the parsers must take any bytes,
// and whatever they accept must be a bounded image.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/approuting/icon_decode.h"

namespace {
void check(const kelvor::Result<kelvor::approuting::iconImage>& img) {
  if (!img.ok()) return;
  if (img->width < 1 || img->width > kelvor::approuting::kMaxIconSide || img->height < 1 ||
      img->rgba.size() != static_cast<size_t>(img->width) * img->height * 4) {
    std::abort();
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvor::approuting;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  check(decodeIconImage(in));
  check(decodeIconFile(in, 64));
  auto where = parsePEHeaders(in);
  if (where.ok() && where->fileOffset <= in.size()) {
    check(decodePEIcon(in.substr(where->fileOffset), *where, 32));
  }
  // The same bytes read as a resource section of a plausible executable.
  check(decodePEIcon(in, peResourceSection{0, static_cast<uint32_t>(size), 0x1000, 0x1000}, 32));
  return 0;
}
