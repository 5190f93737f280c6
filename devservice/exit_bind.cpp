#include "devservice/exit_bind.h"

#include <algorithm>
#include <vector>

namespace kelvor::dev {

Result<wg::Bind::Opened> exitBind::open(uint16_t port) {
  auto o = pathBind::open(port);
  if (!o.ok()) return o;
  for (auto& fn : o->receivers) {
    fn = [inner = std::move(fn), silent = silent_](std::span<std::span<uint8_t>> bufs,
                                                   std::span<size_t> sizes,
                                                   std::span<wg::Endpoint> eps) {
      // The inner receive may point bufs at its own bytes; a batch dropped while silent gives
      // the caller's buffers back before the next receive.
      thread_local std::vector<std::span<uint8_t>> given;
      given.assign(bufs.begin(), bufs.end());
      for (;;) {
        auto n = inner(bufs, sizes, eps);
        if (!n.ok() || !silent->load()) return n;
        std::copy(given.begin(), given.end(), bufs.begin());
      }
    };
  }
  return o;
}

}  // namespace kelvor::dev
