// Feeds arbitrary bytes to the pipe's line framing and message decoding, and re-encodes what
// decodes: nothing may crash, and a decoded message must encode and decode to itself.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/desktopbridge/conn.h"
#include "internal/desktopbridge/message.h"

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
  int sv[2];
  if (size > 200000 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv) != 0) return 0;
  size_t off = 0;
  while (off < size) {
    ssize_t n = ::send(sv[1], data + off, size - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(sv[1]);
  Conn c(sv[0]);
  for (int i = 0; i < 1000; ++i) {
    if (!c.Receive()) break;
  }
  return 0;
}
