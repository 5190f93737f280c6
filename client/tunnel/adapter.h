// The carried adapter library: the copy of "wireguard.dll" inside the program, written beside
// the executable when it differs, and loaded from there by the tunnel service (to run the
// adapter) and by the monitor (to read the first peer's counters).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "client/tunnel/records.h"
#include "internal/base/result.h"
#include "platform/dynlib.h"
#include "wireguard/dll_abi.h"

namespace kelvor::tunnel {

inline constexpr const char* kAdapterLibraryName = "wireguard.dll";

// The library's bytes as carried in the program.
std::string_view carriedDLL();

// Makes "wireguard.dll" in the folder the carried copy; an identical file is left untouched.
Error ensureDLL(const std::string& folder);

// The loaded library's entry points.
struct adapterLibrary {
  platform::DynamicLibrary lib;
  uint32_t version = 0;
  KelvorWgCreateAdapterFunc createAdapter = nullptr;
  KelvorWgSetConfigurationFunc setConfiguration = nullptr;
  KelvorWgWaitFunc wait = nullptr;
  KelvorWgShutdownFunc shutdown = nullptr;
  KelvorWgFreeAdapterFunc freeAdapter = nullptr;
  KelvorWgReadFirstPeerFunc readFirstPeer = nullptr;
};
// Loads "wireguard.dll" from the folder.
Result<std::shared_ptr<adapterLibrary>> loadAdapterLibrary(const std::string& folder);

// The adapter's configuration socket, kept in the folder of the configuration file.
std::string adapterSocketPath(const std::string& rootFolder, const std::string& tunnelName);

// Opens the adapter "Kelvor" through the library beside the executable and reads its first
// peer's counters; "no peer" when it has none.
Result<peerStats> readPeerStats();
// The same with the library and the socket folder given.
Result<peerStats> readPeerStats(const adapterLibrary& lib, const std::string& rootFolder);

}  // namespace kelvor::tunnel
