#include "platform/dynlib.h"

#include <dlfcn.h>

namespace kelvor::platform {

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& o) noexcept {
  if (this != &o) {
    if (handle_) ::dlclose(handle_);
    handle_ = o.handle_;
    o.handle_ = nullptr;
  }
  return *this;
}

DynamicLibrary::~DynamicLibrary() {
  if (handle_) ::dlclose(handle_);
}

Result<DynamicLibrary> DynamicLibrary::open(const std::string& path) {
  // A path with a slash is never looked up on the search path.
  std::string exact = path.find('/') == std::string::npos ? "./" + path : path;
  void* h = ::dlopen(exact.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* why = ::dlerror();
    return Error::format("load %s: %s", path.c_str(), why ? why : "unknown error");
  }
  return DynamicLibrary(h);
}

Result<void*> DynamicLibrary::symbol(const char* name) const {
  if (!handle_) return Error::format("symbol %s: library not loaded", name);
  ::dlerror();
  void* p = ::dlsym(handle_, name);
  if (!p) return Error::format("symbol %s not found", name);
  return p;
}

}  // namespace kelvor::platform
