// Installing the engine that Kelvor.exe carries: it is written to the machine data folder under
// its fixed name only once its content matches the digest built into the program, and an
// engine already there with that digest is left alone.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace kelvor::engine {

constexpr const char* kEngineFolder = "engine";
constexpr const char* kEngineFileName = "sing-box-1.14.4.exe";
constexpr const char* kEngineLicenceName = "LICENSE-sing-box";

// The full path of the installed engine under a machine data folder.
std::string appRouterEngine(const std::string& machineData);

// Installs the gzip stream `gz` whose content must hash to `digest` (64 lower-case hex),
// with `licence` beside it. On a mismatch nothing replaces the engine and the error is
// "App router integrity check failed.".
Error installEngine(const std::string& machineData, std::string_view gz, std::string_view digest,
                    std::string_view licence);

// A gzip stream decompressed piece by piece, for writers that pull their content (the
// portable edition's protected writer hashes and checks what it pulls).
class engineStream {
 public:
  explicit engineStream(std::string_view gz);
  ~engineStream();
  engineStream(const engineStream&) = delete;
  engineStream& operator=(const engineStream&) = delete;
  // Up to n bytes; 0 at the end of the stream; an error for a damaged or truncated stream.
  Result<size_t> read(char* buf, size_t n);

 private:
  struct state;
  std::unique_ptr<state> s_;
};

// The engine this program carries, with its built-in digest and licence text.
std::string_view carriedEngine();
std::string_view carriedEngineDigest();
std::string_view engineLicence();

// installEngine with what this program carries.
Error ensureAppRouter(const std::string& machineData);

}  // namespace kelvor::engine
