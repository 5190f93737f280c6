// Fuzzes the parser of the bridge's call bodies, the text that any local program can send to the
// bridge, and the event framing of payload text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/core/bridge_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvor;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto call = core::parseBridgeCall(text);
  if (call) {
    // What was accepted must come back the same when written out and read again.
    if (!call->args.is_array()) std::abort();
    Json again = Json::object();
    again["method"] = call->method;
    again["args"] = call->args;
    auto reparsed = core::parseBridgeCall(marshal(again));
    if (!reparsed || reparsed->method != call->method || reparsed->args != call->args) {
      std::abort();
    }
  }

  // Whatever the payload text, the frame is one event: it ends with the only empty line.
  std::string payload(text);
  std::string frame = core::eventFrame("x", &payload);
  if (frame.find('\r') != std::string::npos) std::abort();
  if (frame.size() < 2 || frame.find("\n\n") != frame.size() - 2) std::abort();
  return 0;
}
