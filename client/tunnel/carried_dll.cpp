// The adapter library's bytes, assembled into the program from the file the build made.
#include "client/core/files.h"
#include "client/tunnel/adapter.h"
#include "platform/fileio.h"
#include "platform/folders.h"

#ifndef KELVOR_WGDLL_PATH
#error "KELVOR_WGDLL_PATH names the adapter library to carry"
#endif

asm(".section .rodata\n"
    ".balign 16\n"
    ".global kelvor_carried_wgdll_begin\n"
    "kelvor_carried_wgdll_begin:\n"
    ".incbin \"" KELVOR_WGDLL_PATH
    "\"\n"
    ".global kelvor_carried_wgdll_end\n"
    "kelvor_carried_wgdll_end:\n"
    ".previous\n");

extern "C" const char kelvor_carried_wgdll_begin[];
extern "C" const char kelvor_carried_wgdll_end[];

namespace kelvor::tunnel {

std::string_view carriedDLL() {
  return std::string_view(
      kelvor_carried_wgdll_begin,
      static_cast<size_t>(kelvor_carried_wgdll_end - kelvor_carried_wgdll_begin));
}

Error ensureDLL(const std::string& folder) {
  std::string path = platform::joinPath(folder, kAdapterLibraryName);
  std::string_view bytes = carriedDLL();
  if (core::sameFile(path, bytes)) return Error();
  return platform::writeThenRename(path, bytes, 0644);
}

}  // namespace kelvor::tunnel
