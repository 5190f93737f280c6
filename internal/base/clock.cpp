/*
 * Supplies the process-wide real clock, a single SystemClock reading std::chrono::system_clock.
 */
#include "internal/base/clock.h"

namespace kelvor {

namespace {
class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::system_clock::now(); }
};
}  // namespace

const Clock& systemClock() {
  static const SystemClock c;
  return c;
}

}  // namespace kelvor
