// Service answers are outside input: the server record, sessions, accounts and redemptions
// must decode to a record or an error, never crash, and a decoded record must survive its own
// encoding unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/api/records.h"
#include "client/api/server_info.h"

using namespace kelvor;

namespace {

template <typename T>
void roundTrip(const Json& j) {
  auto rec = api::decodeRecord<T>(j);
  if (!rec) return;
  const std::string once = marshal(Json(*rec));
  auto again = api::decodeRecord<T>(decodeDocument(once).value());
  if (!again || marshal(Json(*again)) != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto info = api::parseServerInfo(text); info.ok()) {
    auto again = api::parseServerInfo(api::encodeServerInfo(*info));
    if (!again || again->APIs != info->APIs || again->Pin != info->Pin) std::abort();
  }
  auto j = decodeFirstValue(text);
  if (!j) return 0;
  roundTrip<api::session>(*j);
  roundTrip<api::account>(*j);
  roundTrip<api::creditCodeRedemption>(*j);
  return 0;
}
