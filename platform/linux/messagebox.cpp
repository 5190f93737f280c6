/*
 * Prints the message box to standard error instead of showing one, and answers without waiting for
 * a user.
 */
#include "platform/messagebox.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kelvor::platform {

int messageBox(const std::string& title, const std::string& text, int style) {
  std::fprintf(stderr, "[message box %d] %s: %s\n", style, title.c_str(), text.c_str());
  std::fflush(stderr);
  // Non-release builds may take a Yes/No answer from the environment variable; otherwise the
  // answer is always No.
  if ((style & 0xF) == 4) {  // Yes/No buttons
#ifndef KELVOR_RELEASE
    if (const char* v = std::getenv("KELVOR_DEV_MESSAGEBOX_ANSWER"); v && *v) return std::atoi(v);
#endif
    return kIDNo;
  }
  return kIDOK;
}

}  // namespace kelvor::platform
