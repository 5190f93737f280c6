// Fuzz target: the configuration protocol, from the raw request through parsing, applying and
// the "get" answer.
#include <cstdint>
#include <string>

#include "wireguard/device.h"
#include "wireguard/memory_device.h"
#include "wireguard/uapi.h"

using namespace kelvor;
using namespace kelvor::wg;

namespace {

// Accepts every call and sends nothing; open reports back the port it was asked for.
class NullBind : public Bind {
 public:
  Result<Opened> open(uint16_t port) override { return Opened{{}, {}, port}; }
  Error close() override { return {}; }
  Error setMark(uint32_t) override { return {}; }
  Error send(std::span<const std::span<const uint8_t>>, const Endpoint&) override { return {}; }
  Result<Endpoint> parseEndpoint(std::string_view text) override { return wg::parseEndpoint(text); }
  size_t batchSize() override { return 1; }
};

Device& device() {
  // Built once and never freed, so peers and settings from earlier inputs carry into later ones;
  // the timer thread is off and the result of up() is ignored.
  static Device* d = [] {
    DeviceOptions opts;
    opts.timerThread = false;
    auto* dev =
        new Device(std::make_unique<MemoryPacketDevice>(), std::make_unique<NullBind>(), opts);
    (void)dev->up();
    return dev;
  }();
  return *d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)parseConfigChange(text);
  std::string answer = ipcHandle(device(), "set=1\n" + text + "\n\n");
  // Whatever the input, the set answer must begin with errno= and the following get must end with
  // errno=0 and the empty line; otherwise the run traps.
  if (answer.rfind("errno=", 0) != 0) __builtin_trap();
  std::string get = ipcHandle(device(), "get=1\n\n");
  if (get.size() < 9 || get.compare(get.size() - 9, 9, "errno=0\n\n") != 0) __builtin_trap();
  // Keep the device small so the run stays fast.
  if (size % 7 == 0) (void)device().ipcSet("replace_peers=true\n");
  return 0;
}
