#include "devservice/exit_bind.h"

namespace kelvor::dev {

Result<wg::Bind::Opened> exitBind::open(uint16_t port) {
  auto o = pathBind::open(port);
  if (!o.ok()) return o;
  for (auto& fn : o->receivers) {
    fn = [inner = std::move(fn), silent = silent_](std::span<std::span<uint8_t>> bufs,
                                                   std::span<size_t> sizes,
                                                   std::span<wg::Endpoint> eps) {
      for (;;) {
        auto n = inner(bufs, sizes, eps);
        if (!n.ok() || !silent->load()) return n;
      }
    };
  }
  return o;
}

}  // namespace kelvor::dev
