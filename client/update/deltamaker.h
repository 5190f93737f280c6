// The patch maker of the release publisher: turns an older executable and a newer one into a
// "kelvor-delta-v1" patch. It is a tool of ours for the substitute service, the tests and the
// benchmarks; the client only reads patches. deltaWriter also builds patches by hand, so tests
// can make every malformed patch the decoder has to refuse.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvor::update {

// Raw (uncompressed) patch content, instruction by instruction.
class deltaWriter {
 public:
  deltaWriter() : raw_("KELVORD1") {}
  deltaWriter& copy(uint64_t offset, uint64_t length);
  deltaWriter& insert(std::string_view data);
  // An insert that announces `length` bytes but carries `data` (for malformed patches).
  deltaWriter& insertHeader(uint64_t length);
  deltaWriter& opcode(uint8_t op);
  deltaWriter& bytes(std::string_view data);
  deltaWriter& end();
  const std::string& raw() const { return raw_; }
  // The raw content as one gzip member.
  std::string gzip() const;

 private:
  std::string raw_;
};

// One gzip member of the bytes.
std::string gzipBytes(std::string_view data, int level = 6);

// A patch that rebuilds target from base: copies of runs found in base, inserts for the rest.
std::string makeReleaseDelta(std::string_view base, std::string_view target);

}  // namespace kelvor::update
