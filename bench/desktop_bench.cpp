// The companion link's costs: the round trip of a notice from the main program to a running
// companion and its result back (target: median under 2 ms), and the companion's resident
// memory once idle (target: under 15 MB). The companion runs as the desktop user
// (KELVOR_DEV_DESKTOP_USER, "nobody" when unset) with the headless tray unless
// DBUS_SESSION_BUS_ADDRESS names a bus with a notification service.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "client/desktop/carried.h"
#include "client/desktop/launch.h"
#include "internal/desktopbridge/endpoints.h"
#include "internal/desktopbridge/peer.h"

using namespace kelvor;
namespace fs = std::filesystem;

namespace {

long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = -1;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> value;
      break;
    }
    std::getline(in, key);
  }
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  ::setenv("KELVOR_DEV_DESKTOP_USER", std::getenv("KELVOR_DEV_DESKTOP_USER") ?: "nobody", 0);
  char tmpl[] = "/tmp/kelvor-desktop-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  fs::path root = tmpl;
  ::chmod(root.c_str(), 0755);
  auto helper =
      desktop::ensureDesktopBinary(desktop::carriedDesktop(), (root / "desktop").string());
  if (!helper) {
    std::fprintf(stderr, "write companion: %s\n", helper.error().message().c_str());
    return 1;
  }
  std::string pipe = desktopbridge::newPipeName(::getpid());
  std::string self = fs::read_symlink("/proc/self/exe").string();
  // The headless tray prints every notice: keep that out of the report.
  int saved = ::dup(2);
  int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 2);
  auto pid = desktop::launchDesktopHelper(*helper, pipe, self, false);
  ::dup2(saved, 2);
  if (!pid) {
    std::fprintf(stderr, "start companion: %s\n", pid.error().message().c_str());
    return 1;
  }
  Result<std::shared_ptr<desktopbridge::Conn>> conn = Error::make("not connected");
  for (int i = 0; i < 100 && !conn; ++i) {
    conn = desktopbridge::Connect(pipe, helper->path, *pid);
    if (!conn) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!conn) {
    std::fprintf(stderr, "connect: %s\n", conn.error().message().c_str());
    return 1;
  }
  auto c = *conn;
  auto ready = c->Receive();
  if (!ready || ready->Kind != "ready") return 1;

  std::vector<double> us;
  us.reserve(static_cast<size_t>(rounds));
  for (int i = 0; i < rounds; ++i) {
    desktopbridge::Message n{"notify", std::to_string(i), "Kelvor", "Your balance is low.",
                             "inbox"};
    auto t0 = std::chrono::steady_clock::now();
    if (c->Send(n)) return 1;
    auto r = c->Receive();
    auto t1 = std::chrono::steady_clock::now();
    if (!r || r->Kind != "notice-result" || r->ID != n.ID) return 1;
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(us.begin(), us.end());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long rss = rssKiB(*pid);
  std::printf(
      "notice round trip over %d rounds: median %.1f us, p99 %.1f us (target median < 2000 us)\n",
      rounds, us[us.size() / 2], us[us.size() * 99 / 100]);
  std::printf("companion idle resident memory: %.1f MB (target < 15 MB)\n", rss / 1024.0);
  (void)c->Close();  // the companion ends with its pipe
  fs::remove_all(root);
  return 0;
}
