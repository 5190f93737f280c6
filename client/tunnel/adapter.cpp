#include "client/tunnel/adapter.h"

#include <mutex>

#include "client/core/files.h"
#include "client/core/locations.h"
#include "client/core/version.h"
#include "client/tunnel/config.h"
#include "client/tunnel/staging.h"
#include "platform/fileio.h"
#include "platform/folders.h"
#include "platform/process.h"

namespace kelvor::tunnel {

Result<std::shared_ptr<adapterLibrary>> loadAdapterLibrary(const std::string& folder) {
  auto lib = platform::DynamicLibrary::open(platform::joinPath(folder, kAdapterLibraryName));
  if (!lib.ok()) return lib.error();
  auto out = std::make_shared<adapterLibrary>();
  out->lib = std::move(*lib);
  Error missing;
  auto get = [&](const char* name) -> void* {
    auto p = out->lib.symbol(name);
    if (!p.ok()) {
      if (!missing) missing = p.error();
      return nullptr;
    }
    return *p;
  };
  auto version = reinterpret_cast<KelvorWgVersionFunc>(get("KelvorWgVersion"));
  out->createAdapter = reinterpret_cast<KelvorWgCreateAdapterFunc>(get("KelvorWgCreateAdapter"));
  out->setConfiguration =
      reinterpret_cast<KelvorWgSetConfigurationFunc>(get("KelvorWgSetConfiguration"));
  out->wait = reinterpret_cast<KelvorWgWaitFunc>(get("KelvorWgWait"));
  out->shutdown = reinterpret_cast<KelvorWgShutdownFunc>(get("KelvorWgShutdown"));
  out->freeAdapter = reinterpret_cast<KelvorWgFreeAdapterFunc>(get("KelvorWgFreeAdapter"));
  out->readFirstPeer = reinterpret_cast<KelvorWgReadFirstPeerFunc>(get("KelvorWgReadFirstPeer"));
  if (missing) return Error::wrap("wireguard.dll: ", missing);
  out->version = version();
  return out;
}

std::string adapterSocketPath(const std::string& rootFolder, const std::string& tunnelName) {
  return platform::joinPath(rootFolder, tunnelName + ".sock");
}

Result<peerStats> readPeerStats(const adapterLibrary& lib, const std::string& rootFolder) {
  KelvorWgPeerCounters c{};
  char err[256] = {0};
  if (lib.readFirstPeer(adapterSocketPath(rootFolder, kTunnelName).c_str(), &c, err, sizeof err)) {
    return Error::make(err);
  }
  if (c.peerCount == 0) return Error::make("no peer");
  peerStats s;
  s.RxBytes = c.rxBytes;
  s.TxBytes = c.txBytes;
  if (c.lastHandshake != 0) {
    // A file time counts 100-nanosecond steps from 1601; Unix time starts 11644473600 s later.
    constexpr int64_t kEpochDelta = 11644473600LL * 10'000'000;
    s.LastHandshake = Clock::TimePoint(std::chrono::duration_cast<Clock::TimePoint::duration>(
        std::chrono::nanoseconds((c.lastHandshake - kEpochDelta) * 100)));
  }
  return s;
}

namespace {

// The portable copy's folder may belong to an ordinary user: this root process loads the
// library of its protected runtime copy instead, the one its service runs with. A copy staged
// by an earlier connect of this build is used as it is (the service may be running it); only
// when there is none yet is it staged.
Result<std::shared_ptr<adapterLibrary>> loadPortableLibrary() {
  auto folder = portableRuntimeFolder();
  if (!folder.ok()) return folder.error();
  if (auto l = loadAdapterLibrary(*folder); l.ok()) return l;
  auto exe = platform::executablePath();
  if (!exe.ok()) return exe.error();
  auto staged = stagePortableService(*exe);
  if (!staged.ok()) return staged.error();
  return loadAdapterLibrary(platform::dirName(*staged));
}

}  // namespace

Result<peerStats> readPeerStats() {
  // The library stays loaded once it was loaded; the adapter is opened anew on every call.
  static std::mutex mu;
  static std::shared_ptr<adapterLibrary> loaded;
  std::shared_ptr<adapterLibrary> lib;
  {
    std::lock_guard lk(mu);
    if (!loaded) {
      auto l = core::isPortableEdition() ? loadPortableLibrary()
                                         : loadAdapterLibrary(core::executableDir());
      if (!l.ok()) return l.error();
      loaded = *l;
    }
    lib = loaded;
  }
  return readPeerStats(*lib, platform::dirName(core::configPath()));
}

}  // namespace kelvor::tunnel
