// A data protection for tests that can be told to refuse: it wraps a real one and fails
// protect() while `fail` is set, so a test can make saving the state fail on demand.
#pragma once

#include <atomic>
#include <memory>
#include <utility>

#include "platform/protect.h"

namespace kelvor::platform::fake {

class RefusingProtection : public DataProtection {
 public:
  explicit RefusingProtection(std::unique_ptr<DataProtection> inner) : inner_(std::move(inner)) {}
  Result<Bytes> protect(const Bytes& plain) override {
    if (fail) return Error::make("protect state: refused");
    return inner_->protect(plain);
  }
  Result<Bytes> unprotect(const Bytes& blob) override { return inner_->unprotect(blob); }
  std::atomic<bool> fail{false};

 private:
  std::unique_ptr<DataProtection> inner_;
};

}  // namespace kelvor::platform::fake
