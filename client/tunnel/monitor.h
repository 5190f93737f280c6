// The connection monitor: once a second it builds the status record the page shows, and that
// evaluation is where the connection's state machine lives. It reads the tunnel service's state
// and the first peer's counters, turns "connecting" into "connected" on a handshake younger
// than 180 seconds, gives up on a first attempt without one after 30 seconds, grades the
// tunnel by small pings to the service's address inside it, and starts the periodic jobs
// (live pings, reports, previews, account checks) on threads of their own.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "client/routes/probe.h"
#include "client/tunnel/records.h"
#include "client/tunnel/service.h"
#include "internal/base/clock.h"
#include "internal/base/json.h"

namespace kelvor::core {
class App;
}

namespace kelvor::tunnel {

inline constexpr auto kHandshakeLive = std::chrono::seconds(180);
inline constexpr auto kHandshakeWarnAfter = std::chrono::seconds(12);
inline constexpr auto kGiveUpAfter = std::chrono::seconds(30);
inline constexpr auto kLiveWindow = std::chrono::seconds(60);
inline constexpr size_t kLiveSamplesKept = 30;
inline constexpr auto kReportEvery = std::chrono::seconds(60);
inline constexpr auto kPreviewEvery = std::chrono::seconds(30);
inline constexpr auto kAccountCheckEvery = std::chrono::seconds(60);
inline constexpr double kJitterLimitMs = 15;
inline constexpr int kLivePingPayload = 32;
inline constexpr auto kLivePingTimeout = std::chrono::milliseconds(1500);

inline constexpr const char* kWarnWaiting =
    "Waiting for the tunnel handshake. This attempt stops after 30 seconds without a reply.";
inline constexpr const char* kWarnNotResponding =
    "The tunnel is not responding. Reconnect or test another route.";
inline constexpr const char* kWarnUnstable =
    "Packet loss or jitter detected in the last minute. Test another route after disconnecting.";
inline constexpr const char* kWarnProbesFailing =
    "Tunnel handshake exists, but data probes are timing out. This route is not healthy.";
inline constexpr const char* kWarnPreparingApps = "Preparing selected apps...";
inline constexpr const char* kErrNoHandshake =
    "This route did not complete a tunnel handshake within 30 seconds. Test ping, then choose "
    "another available route.";

struct Status {
  std::string RouteMode;
  std::string State = "disconnected";
  std::string Error;
  std::string Warning;
  int Ping = -1;
  double RxRate = 0;
  double TxRate = 0;
  uint64_t RxBytes = 0;
  uint64_t TxBytes = 0;
  int64_t Since = 0;
  int MTU = 0;
  double Loss = -1;
  double Jitter = -1;
  int Samples = 0;
  std::string Quality;
  bool GamesOnly = false;
  int GameConns = 0;
  int GameRouted = 0;
  int GameLate = 0;
  int GameLearned = 0;
  int GameTCP = 0;
  int GameUDP = 0;
  int DirectConns = 0;
  int GameLibraries = 0;
  Json RoutedApps = Json::array();
  std::string Route;
  std::string RouteID;
  std::string RouteCountry;
  std::string RouteNote;
  double Estimate = 0;
  std::string Suggest;
  double SuggestMs = 0;
};
void to_json(Json& j, const Status& s);

// The last minute of live pings.
struct liveSummary {
  int answered = 0;
  int window = 0;
  int trailingMisses = 0;
  double median = -1;
  double loss = -1;
  double jitter = -1;
};
liveSummary liveQuality(const std::vector<liveSample>& samples, Clock::TimePoint now);

// The app router's status as the monitor needs it (its own file belongs to the app router).
struct appRouterView {
  bool ready = false;
  Clock::TimePoint updated{};
  std::string error;
  int conns = 0, tcp = 0, udp = 0, direct = 0, libraries = 0;
  Json routedApps = Json::array();
};

// What the monitor calls outside this file; empty members are skipped (their Parts are not in
// the build) except the first three, which default to the program's own.
struct monitorDeps {
  std::function<serviceQuery()> query;               // queryService over app.services()
  std::function<Result<peerStats>()> readPeerStats;  // the adapter library's counters
  routes::PingFunc ping;                             // pingSized
  std::function<Error(core::App&)> disconnect;       // Disconnect
  std::function<void(core::App&)> checkCredit;
  std::function<void(core::App&)> reportAndReplan;
  std::function<void(core::App&)> previewBest;
  std::function<appRouterView()> appRouterStatus;
  // Starts a job on a thread of its own; the monitor loop joins its jobs before it returns.
  std::function<void(std::function<void()>)> spawn;
  std::chrono::milliseconds period{1000};
  // While the connection is on its way up or down the loop looks this often between ticks,
  // up to quickLooks times after each change, and sends the status when it changed.
  std::chrono::milliseconds quickPeriod{50};
  int quickLooks = 100;
};
monitorDeps withDefaults(core::App& app, monitorDeps d);

// One evaluation for tick n (0 for a look between ticks, which starts no live ping); changes
// the application object as the state machine says. The service and the peer's counters are
// read before mu is taken.
Status status(core::App& app, int64_t n, const monitorDeps& d);
// When the tick after `due` comes, seen at `now`: ticks missed during a stall are dropped.
std::chrono::steady_clock::time_point nextTick(std::chrono::steady_clock::time_point due,
                                               std::chrono::steady_clock::time_point now,
                                               std::chrono::milliseconds period);
// Whether the page would see a difference worth sending between ticks.
bool statusChanged(const Status& before, const Status& now);
// One live ping and its bookkeeping.
void measureLive(core::App& app, const std::string& address, Clock::TimePoint attempt,
                 const monitorDeps& d);
// The loop: a status event every period until the window context ends, and at once when the
// connection's state, error or warning changes.
void monitor(core::App& app, monitorDeps d);

}  // namespace kelvor::tunnel
