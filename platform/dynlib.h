// Loading a shared library from a path (the system's LoadLibrary): the library stays loaded
// while the object lives.
#pragma once

#include <string>

#include "internal/base/result.h"

namespace kelvor::platform {

class DynamicLibrary {
 public:
  DynamicLibrary() = default;
  DynamicLibrary(DynamicLibrary&& o) noexcept : handle_(o.handle_) { o.handle_ = nullptr; }
  DynamicLibrary& operator=(DynamicLibrary&& o) noexcept;
  ~DynamicLibrary();

  // Loads exactly this file (no search path); the error names the file and the reason. A
  // library that another user could change or replace is refused before it is loaded: it must
  // be a plain file owned by the administrators (or by this process's own user), writable by
  // nobody else, in folders that nobody else may change.
  static Result<DynamicLibrary> open(const std::string& path);
  // The address of an exported symbol, or an error naming it.
  Result<void*> symbol(const char* name) const;

 private:
  explicit DynamicLibrary(void* h) : handle_(h) {}
  void* handle_ = nullptr;
};

}  // namespace kelvor::platform
