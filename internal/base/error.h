// Error values: a message, an optional wrapped cause, and identity for sentinel errors.
// An empty Error means success. Errors are cheap to copy (shared, immutable) and never thrown.
#pragma once

#include <cstdarg>
#include <memory>
#include <string>
#include <string_view>

namespace kelvor {

class Error {
 public:
  Error() noexcept = default;

  // A new error with this text.
  static Error make(std::string text);
  // A new error whose text is printf-formatted.
  static Error format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
  // An error whose text is prefix + cause's text and whose cause is `cause` (Go's "%w").
  // Wrapping an empty cause gives an error with the prefix alone.
  static Error wrap(std::string_view prefix, const Error& cause);
  // An error with its own full text that still keeps `cause` recognisable.
  static Error withCause(std::string text, const Error& cause);

  // True when this holds an error.
  explicit operator bool() const noexcept { return impl_ != nullptr; }
  bool ok() const noexcept { return impl_ == nullptr; }

  // The full text; empty for success.
  const std::string& message() const noexcept;
  // The wrapped cause, or an empty Error.
  Error cause() const;

  // True when this error, or any error in its cause chain, is `target` itself (identity,
  // not text).
  bool is(const Error& target) const noexcept;

  // Identity comparison of this exact error value (no chain walk).
  bool sameAs(const Error& other) const noexcept { return impl_ == other.impl_; }

 private:
  struct Impl {
    std::string text;
    std::shared_ptr<const Impl> cause;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// isError(err, target): errors.Is.
inline bool isError(const Error& err, const Error& target) noexcept {
  return err.is(target);
}

// printf into a std::string.
std::string strformat(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vstrformat(const char* fmt, va_list ap);

// Sentinels shared by the whole program.
const Error& kCanceled();          // "context canceled"
const Error& kDeadlineExceeded();  // "context deadline exceeded"

}  // namespace kelvor
