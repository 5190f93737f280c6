// Result<T>: a value or an Error, never both. Access to the value of a failed result aborts.
#pragma once

#include <cstdlib>
#include <optional>
#include <utility>

#include "internal/base/error.h"

namespace kelvor {

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error err) : err_(std::move(err)) {     // NOLINT: implicit on purpose
    if (!err_) err_ = Error::make("result without a value");
  }

  bool ok() const noexcept { return !err_; }
  explicit operator bool() const noexcept { return ok(); }
  const Error& error() const noexcept { return err_; }

  T& value() & {
    check();
    return *value_;
  }
  const T& value() const& {
    check();
    return *value_;
  }
  T&& value() && {
    check();
    return std::move(*value_);
  }
  T valueOr(T fallback) const& { return ok() ? *value_ : std::move(fallback); }

  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  void check() const {
    if (!value_) std::abort();
  }
  std::optional<T> value_;
  Error err_;
};

}  // namespace kelvor
