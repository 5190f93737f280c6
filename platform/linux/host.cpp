/*
 * Returns the machine's host name, or an empty string when gethostname fails.
 */
#include "platform/host.h"

#include <unistd.h>

namespace kelvor::platform {

std::string hostName() {
  char buf[256] = {0};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace kelvor::platform
