// App routing: discovery over a large synthetic machine (2,000 Steam games, 500 running
// processes), icon extraction with PNG encoding, the icon cache's hit path, the engine document
// of 500 apps and the worker's bookkeeping of 1,000 flows per poll.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "client/approuting/catalog.h"
#include "client/approuting/controller_client.h"
#include "client/approuting/icon_decode.h"
#include "client/approuting/icons.h"
#include "platform/fake/process_list.h"
#include "platform/fake/registry.h"

namespace {

namespace fs = std::filesystem;
using namespace kelvor::approuting;

// Builds a temporary Steam tree of 2,000 installed games, plus fakes for the registry and the
// process list, and wires them into one catalogSources value. The destructor removes the whole
// tree.
struct machine {
  fs::path root;
  kelvor::platform::fake::MemoryRegistry reg;
  kelvor::platform::fake::StaticProcessList procs;
  catalogSources src;

  machine() {
    // mkdtemp rewrites the trailing XXXXXX in place, so the array must be writable and must live
    // until its result is copied into root.
    char tmpl[] = "/tmp/kelvor-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    fs::path steam = root / "Steam";
    // Game ids run from 1000 to 2999. Each gets a folder holding bin/game.exe and an appmanifest
    // file whose installdir names that folder; id 1042, for example, gives
    // steamapps/common/Game1042 and appmanifest_1042.acf.
    for (int i = 0; i < 2000; ++i) {
      std::string id = std::to_string(1000 + i);
      fs::create_directories(steam / "steamapps/common" / ("Game" + id) / "bin");
      std::ofstream(steam / "steamapps/common" / ("Game" + id) / "bin/game.exe") << "MZ";
      std::ofstream(steam / "steamapps" / ("appmanifest_" + id + ".acf"))
          << "\"AppState\" { \"appid\" \"" << id << "\" \"name\" \"Game " << id
          << "\" \"installdir\" \"Game" << id << "\" }";
    }
    (void)reg.setValue(kelvor::platform::RegRoot::kCurrentUser, "Software\\Valve\\Steam",
                       "SteamPath", kelvor::platform::RegValue::string(steam.string()));
    std::vector<kelvor::platform::fake::StaticProcessList::Proc> list;
    // Only the first 500 games, ids 1000 to 1499, get a running process, with pid i + 1 and the
    // full path of that game's exe.
    for (int i = 0; i < 500; ++i) {
      std::string exe =
          (steam / "steamapps/common" / ("Game" + std::to_string(1000 + i)) / "bin/game.exe")
              .string();
      list.push_back({i + 1, "game.exe", exe});
    }
    procs.set(list);
    src.registry = &reg;
    src.processes = &procs;
    // Environment lookups and drive roots answer with empty strings, so nothing from the host
    // machine feeds the sources. The remaining folders all sit under root.
    src.getenv = [](const std::string&) { return std::string(); };
    src.driveRoot = [](char) { return std::string(); };
    src.localAppData = (root / "local").string();
    src.programData = (root / "pd").string();
    src.programFiles = (root / "pf").string();
    src.programFilesX86 = (root / "pf86").string();
  }
  ~machine() { fs::remove_all(root); }
};

void BM_DiscoverWarm(benchmark::State& state) {
  machine m;
  // One untimed discovery runs first, so the loop times repeated passes over a tree already read
  // once rather than the cold first pass.
  benchmark::DoNotOptimize(discoverAppCatalog({}, m.src));  // warm the file system caches
  for (auto _ : state) {
    auto list = discoverAppCatalog({}, m.src);
    // One entry per manifest is expected. Any other count flags the run as an error instead of
    // reporting a time for a wrong result.
    if (list.size() != 2000) state.SkipWithError("wrong catalogue size");
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_DiscoverWarm)->Unit(benchmark::kMillisecond);

iconImage sample(int side) {
  iconImage img{side, side, {}};
  // Each pixel's four bytes are derived from its index so the image does not compress to almost
  // nothing. For i = 300 they are 44, 1, 90 and 45.
  for (int i = 0; i < side * side; ++i) {
    img.rgba.insert(img.rgba.end(), {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 90,
                                     static_cast<uint8_t>(i % 255)});
  }
  return img;
}

// An icon file with one 256×256 PNG entry, as current games ship them.
std::string sampleIco() {
  auto png = pngBytes(sample(256));
  std::string ico("\0\0\1\0\1\0\0\0\0\0\1\0\x20\0", 14);
  uint32_t size = static_cast<uint32_t>(png->size());
  // The PNG length is written least significant byte first, so a size of 0x00012345 becomes the
  // bytes 45 23 01 00.
  for (int i = 0; i < 4; ++i) ico.push_back(static_cast<char>((size >> (8 * i)) & 0xff));
  return ico + std::string("\x16\0\0\0", 4) + *png;
}

void BM_IconDecodeAndEncode(benchmark::State& state) {
  const std::string ico = sampleIco();
  for (auto _ : state) {
    // Each iteration decodes the in-memory icon file, then encodes the resulting image as PNG
    // again, so the time covers both steps.
    auto img = decodeIconFile(ico, 64);
    auto out = pngBytes(*img);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_IconDecodeAndEncode)->Unit(benchmark::kMicrosecond);

// The same icon from a file on disk, as the page's AppIcon reads it on a cache miss.
void BM_IconFromFile(benchmark::State& state) {
  const std::string ico = sampleIco();
  char tmpl[] = "/tmp/kelvor-bench-icon-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  // Binary mode keeps the length bytes and the PNG data unchanged on disk.
  std::ofstream(dir / "game.ico", std::ios::binary) << ico;
  for (auto _ : state) {
    auto img = extractAppIconPNG((dir / "game.ico").string());
    if (!img.ok()) {
      state.SkipWithError("icon not extracted");
      // Leaving the loop after the error stops any further failing iterations from running.
      break;
    }
    benchmark::DoNotOptimize(pngBytes(*img));
  }
  // The folder is removed only after the loop, so every iteration reads the same file.
  fs::remove_all(dir);
}
BENCHMARK(BM_IconFromFile)->Unit(benchmark::kMicrosecond);

void BM_IconCacheHit(benchmark::State& state) {
  appIconCache cache;
  // Keys g0 to g255 share the same two trailing values, so g128 below is one of the stored keys
  // and every get in the loop takes the hit path.
  for (int i = 0; i < 256; ++i) cache.put({"c:\\games\\g" + std::to_string(i), 1, 2}, "data");
  std::string out;
  appIconCacheKey key{"c:\\games\\g128", 1, 2};
  for (auto _ : state) benchmark::DoNotOptimize(cache.get(key, out));
}
BENCHMARK(BM_IconCacheHit);

// The engine document of a catalogue of 500 apps (a folder game each, every tenth a launcher
// with download domains), encoded as the worker writes it.
void BM_RouterDocument500(benchmark::State& state) {
  appRouterConfig c;
  c.Interface = "eth0";
  c.NormalIPv4 = "192.0.2.2";
  c.IPv4 = "10.66.0.2";
  c.ServerAddress = "10.66.0.1";
  c.EndpointIP = "198.51.100.7";
  c.Controller = "127.0.0.1:40000";
  c.Secret = std::string(64, 'a');
  // Every tenth app (i = 0, 10, 20 …) is a launcher with one download domain; the rest are games.
  // Even indexes are enabled, so i = 10 is an enabled launcher and i = 15 a disabled game.
  for (int i = 0; i < 500; ++i) {
    appDefinition a;
    a.ID = "steam:" + std::to_string(i);
    a.Name = "Game " + std::to_string(i);
    a.Category = i % 10 == 0 ? "launcher" : "game";
    a.Roots = {"C:\\Games\\Library\\common\\Game " + std::to_string(i)};
    if (i % 10 == 0) a.DownloadDomains = {"cdn" + std::to_string(i) + ".example"};
    a.Enabled = i % 2 == 0;
    c.Policy.Apps.push_back(a);
  }
  for (auto _ : state) {
    auto doc = appRouterDocument(c, "C:\\ProgramData\\Kelvor\\engine\\e.exe");
    // The document is both built and encoded in every iteration, so the time covers both steps.
    benchmark::DoNotOptimize(encodeRouterDocument(*doc));
  }
}
BENCHMARK(BM_RouterDocument500)->Unit(benchmark::kMillisecond);

// The worker's own work per poll once the answer arrived: 1,000 flows of 100 apps attributed,
// rated and counted.
void BM_PollSnapshot1000Flows(benchmark::State& state) {
  std::vector<appDefinition> defs;
  for (int i = 0; i < 100; ++i) {
    appDefinition a;
    a.ID = "game:" + std::to_string(i);
    a.Name = a.ID;
    a.Category = "game";
    a.Roots = {"/games/g" + std::to_string(i)};
    a.Enabled = true;
    defs.push_back(a);
  }
  std::vector<routerFlow> flows;
  for (int i = 0; i < 1000; ++i) {
    routerFlow f;
    f.ID = std::to_string(i);
    // Flows with i % 3 nonzero use the games chain, two in every three. Flows 0, 3, 6 and so on
    // use normal.
    f.Chains = {i % 3 ? "games" : "normal"};
    f.Network = i % 2 ? "udp" : "tcp";
    // Process paths cycle through the 100 app roots, so each app owns 10 flows; flow 257, for
    // example, runs under /games/g57.
    f.ProcessPath = "/games/g" + std::to_string(i % 100) + "/bin/game.exe";
    f.Upload = f.Download = 1000;
    flows.push_back(f);
  }
  // The tracker is declared outside the loop, so every snapshot goes through the same tracker
  // along with whatever it kept from earlier calls.
  appTrafficTracker t;
  auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    // Each iteration advances the clock one second and adds 100 bytes of download to every flow,
    // so consecutive snapshots see steady growth of 100 bytes per flow per second.
    now += std::chrono::seconds(1);
    for (auto& f : flows) f.Download += 100;
    appRouterStats s;
    s.Apps = t.snapshotCatalog(flows, defs, {}, now);
    countFlows(flows, s);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_PollSnapshot1000Flows)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
