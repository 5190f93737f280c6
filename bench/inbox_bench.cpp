// The inbox: one refresh of a list of 500 messages as the release loop does it every 30 seconds
// (decode the service's answer, merge it with the cache, encrypt the cache and replace its
// file), and each of those steps alone.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "client/inbox/cache.h"
#include "client/inbox/merge.h"
#include "client/inbox/records.h"
#include "platform/protect.h"

using namespace kelvor;
namespace fs = std::filesystem;

namespace {

// A fixed clock for every message time and every merge, so runs stay repeatable.
constexpr int64_t kNow = 1'700'000'000;

// An answer of n messages with titles and bodies of ordinary length.
std::string answerOf(int n) {
  Json list = Json::array();
  // Counting down puts the newest message first. For i = 21: id 1,000,021, created at kNow - 979,
  // warning because 21 % 7 == 0, expiring a day after kNow because 21 % 3 == 0, and a false flag
  // because 21 is odd.
  for (int i = n; i >= 1; --i) {
    inbox::userNotification m{1'000'000 + i,
                              "Scheduled maintenance on route " + std::to_string(i),
                              std::string(180, 'b') + " " + std::to_string(i),
                              i % 7 == 0 ? "warning" : "info",
                              kNow - 1000 + i,
                              i % 3 == 0 ? kNow + 86400 : 0,
                              i % 2 == 0};
    list.push_back(inbox::toJson(m));
  }
  return marshal(list);
}

struct World {
  World() {
    char tmpl[] = "/tmp/kelvor-inbox-bench-XXXXXX";
    // The path is copied into root while tmpl is still alive.
    root = ::mkdtemp(tmpl);
    ::setenv("APPDATA", (root / "roaming").c_str(), 1);
    ::setenv("LOCALAPPDATA", (root / "local").c_str(), 1);
    // The protection keeps its key file under root, so it is removed together with the folder.
    dp = platform::newKeyFileProtection(platform::ProtectScope::kUser, (root / "user.key").string(),
                                        "uid:1000");
    answer = answerOf(500);
    // One merge in the constructor fills the cache with all 500 messages, so every later merge
    // meets messages it already holds.
    auto list = inbox::notificationListFromJson(*decodeDocument(answer));
    (void)inbox::mergeFetched(cache, *list, kNow);  // the refresh before
  }
  ~World() { fs::remove_all(root); }
  fs::path root;
  std::unique_ptr<platform::DataProtection> dp;
  std::string answer;
  inbox::notificationCache cache;
};

// One World serves every benchmark. It is built on the first call and destroyed at exit, and its
// destructor removes the root.
World& world() {
  static World w;
  return w;
}

void BM_InboxRefresh500(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    auto list = inbox::notificationListFromJson(*decodeDocument(w.answer));
    auto fresh = inbox::mergeFetched(w.cache, std::move(list).value(), kNow);
    benchmark::DoNotOptimize(inbox::noticeFor(fresh));
    // Each refresh rewrites the cache file, so the save is timed as part of every iteration.
    if (inbox::saveNotificationCache("alice", w.cache, *w.dp)) state.SkipWithError("save");
  }
  // Read after the loop, the counter gives the size of the last file saved.
  state.counters["file_bytes"] =
      static_cast<double>(fs::file_size(inbox::notificationCachePath("alice")));
}
BENCHMARK(BM_InboxRefresh500)->Unit(benchmark::kMillisecond);

void BM_InboxDecode500(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    benchmark::DoNotOptimize(inbox::notificationListFromJson(*decodeDocument(w.answer)));
  }
  state.counters["answer_bytes"] = static_cast<double>(w.answer.size());
}
BENCHMARK(BM_InboxDecode500)->Unit(benchmark::kMillisecond);

void BM_InboxMerge500(benchmark::State& state) {
  World& w = world();
  // The answer is decoded once outside the loop, so only the merge is timed; the same list is
  // merged again and again into the same cache.
  auto list = *inbox::notificationListFromJson(*decodeDocument(w.answer));
  for (auto _ : state) {
    benchmark::DoNotOptimize(inbox::mergeFetched(w.cache, list, kNow));
  }
}
BENCHMARK(BM_InboxMerge500)->Unit(benchmark::kMillisecond);

void BM_InboxSave500(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    if (inbox::saveNotificationCache("alice", w.cache, *w.dp)) state.SkipWithError("save");
  }
}
BENCHMARK(BM_InboxSave500)->Unit(benchmark::kMillisecond);

void BM_InboxLoad500(benchmark::State& state) {
  World& w = world();
  (void)inbox::saveNotificationCache("alice", w.cache, *w.dp);
  for (auto _ : state) {
    benchmark::DoNotOptimize(inbox::readNotificationCache("alice", *w.dp));
  }
}
BENCHMARK(BM_InboxLoad500)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
