// The companion's gzip stream as this build carries it: an object made from the stream itself
// (objcopy), linked only into Kelvor.exe and the tests that start it.
#include <string_view>

#include "client/desktop/carried.h"

extern "C" const char _binary_kelvor_desktop_gz_start[];
extern "C" const char _binary_kelvor_desktop_gz_end[];

namespace kelvor::desktop {

std::string_view carriedDesktop() {
  return std::string_view(
      _binary_kelvor_desktop_gz_start,
      static_cast<size_t>(_binary_kelvor_desktop_gz_end - _binary_kelvor_desktop_gz_start));
}

}  // namespace kelvor::desktop
