/*
 * Builds Error values as shared, immutable Impl nodes linked through their causes, so copies share
 * identity and is() compares node addresses along the chain. The same printf-to-string helper
 * serves both Error::format and strformat.
 */
#include "internal/base/error.h"

#include <cstdio>

namespace kelvor {

Error Error::make(std::string text) {
  // Every call makes a fresh node, so two errors with equal text never match each other in is().
  return Error(std::make_shared<const Impl>(Impl{std::move(text), nullptr}));
}

Error Error::format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vstrformat(fmt, ap);
  va_end(ap);
  return make(std::move(s));
}

Error Error::wrap(std::string_view prefix, const Error& cause) {
  std::string text(prefix);
  text += cause.message();
  // The new node points at the cause's own node, which lets is() find the cause through any number
  // of wraps.
  return Error(std::make_shared<const Impl>(Impl{std::move(text), cause.impl_}));
}

Error Error::withCause(std::string text, const Error& cause) {
  return Error(std::make_shared<const Impl>(Impl{std::move(text), cause.impl_}));
}

const std::string& Error::message() const noexcept {
  static const std::string empty;
  return impl_ ? impl_->text : empty;
}

Error Error::cause() const {
  return impl_ ? Error(impl_->cause) : Error();
}

bool Error::is(const Error& target) const noexcept {
  // An empty target matches only an empty error.
  if (!target.impl_) return !impl_;
  for (const Impl* p = impl_.get(); p; p = p->cause.get()) {
    if (p == target.impl_.get()) return true;
  }
  return false;
}

std::string vstrformat(const char* fmt, va_list ap) {
  va_list copy;
  // The sizing call consumes its list, so it runs on a copy and ap stays usable for the real
  // write.
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string strformat(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vstrformat(fmt, ap);
  va_end(ap);
  return s;
}

const Error& kCanceled() {
  static const Error e = Error::make("context canceled");
  return e;
}

const Error& kDeadlineExceeded() {
  static const Error e = Error::make("context deadline exceeded");
  return e;
}

}  // namespace kelvor
