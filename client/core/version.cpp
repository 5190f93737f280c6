/*
 * Supplies the build-time values, defaulting to flag "0" and build number 0 when the build defines
 * neither.
 */
#include "client/core/version.h"

#include <cstdlib>

#ifndef KELVOR_PORTABLE_FLAG
#define KELVOR_PORTABLE_FLAG "0"
#endif
#ifndef KELVOR_BUILD_NUMBER
#define KELVOR_BUILD_NUMBER 0
#endif

namespace kelvor::core {

std::string_view portableBuildFlag() {
  return KELVOR_PORTABLE_FLAG;
}

bool isPortableEdition() {
  return portableBuildFlag() == "1";
}

long long buildNumber() {
#ifndef KELVOR_RELEASE
  if (const char* v = std::getenv("KELVOR_DEV_BUILD"); v && *v) {
    char* end = nullptr;
    long long n = std::strtoll(v, &end, 10);
    // A value with trailing text, such as "12x", falls back to the compiled number.
    if (end && *end == '\0') return n;
  }
#endif
  return KELVOR_BUILD_NUMBER;
}

}  // namespace kelvor::core
