// ICMP echo: one echo request to an IPv4 address with a given payload size, time-to-live 64 and
// optionally the don't-fragment flag, answering the round trip or why there was none. Safe to
// call from many threads at once; each call uses its own socket.
#pragma once

#include <chrono>
#include <string_view>

#include "internal/base/result.h"

namespace kelvor::platform {

// The error text of an echo that does not fit the path with don't-fragment set.
inline constexpr const char* kPacketTooBig = "packet too big for the interface";

// Sends one echo of `size` payload bytes ("abcdefghijklmnopqrstuvwxyz" repeated) and waits up
// to `timeout` for its reply. The round trip is reported in whole milliseconds, a reply within
// the first millisecond as 0.5 ms. Errors: "IPv4 only" for any other address text,
// kPacketTooBig when the echo is larger than the interface or path allows with don't-fragment,
// "no reply" when an error report came back instead of a reply, "request timed out", or the
// system's error.
Result<std::chrono::microseconds> pingSized(std::string_view address, int size, bool dontFragment,
                                            std::chrono::milliseconds timeout);

}  // namespace kelvor::platform
