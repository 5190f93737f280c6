// Feeds arbitrary bytes to the pipe's line framing and message decoding, and re-encodes what
// decodes: nothing may crash, and a decoded message must encode and decode to itself.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/desktopbridge/conn.h"
#include "internal/desktopbridge/message.h"
#include "platform/pipe.h"

using namespace kelvor::desktopbridge;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto m = decodeMessage(input)) {
    auto enc = encodeMessage(*m);
    if (enc) {
      auto again = decodeMessage(*enc);
      if (!again || !(*again == *m)) std::abort();
    } else if (!enc.error().sameAs(kMessageTooLarge())) {
      std::abort();
    }
  }
  // The same bytes through the framing of a real connection.
  if (size > 200000) return 0;
  auto pair = kelvor::platform::pipePair();
  if (!pair) return 0;
  size_t off = 0;
  while (off < size) {
    auto n = kelvor::platform::pipeWrite(pair->second, data + off, size - off);
    if (!n || *n == 0) break;
    off += *n;
  }
  kelvor::platform::closePipeHandle(pair->second);
  Conn c(pair->first);
  for (int i = 0; i < 1000; ++i) {
    if (!c.Receive()) break;
  }
  return 0;
}
