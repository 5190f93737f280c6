// The release manager of the windowed program: the update state the page shows, the last
// verified release and the download decision for it, the background loop that checks every
// 30 seconds, and the update check itself. Lock order: checkMu before mu; mu is never held
// across network or file work, and the application object's mutex is never taken while mu is
// held.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "client/inbox/state.h"
#include "client/update/choice.h"
#include "client/update/manifest.h"
#include "internal/base/context.h"
#include "internal/base/json.h"

namespace kelvor::core {
class App;
}

namespace kelvor::update {

struct releaseStatus {
  std::string State = "idle";
  std::string Error;
  std::string Version;
  std::string Notes;
  int64_t Total = 0;
  int64_t Received = 0;
  bool Available = false;
  bool CanInstall = false;
  bool Portable = false;
  int64_t Build = 0;
  std::string DownloadKind;
  int64_t FullSize = 0;
};
Json toJson(const releaseStatus& s);

// "downloading", "verifying", "applying" and "installing".
bool busyState(const std::string& state);

// The waits and periods of the update code. Tests shorten them; the program keeps these.
struct updateLimits {
  std::chrono::milliseconds loopPeriod{30000};
  std::chrono::milliseconds checkLimit{20000};
  std::chrono::milliseconds downloadIdle{20000};
  std::chrono::milliseconds downloadRequest{2 * 3600 * 1000};
  std::chrono::milliseconds progressEvery{150};
  std::chrono::milliseconds helperReady{8000};
  std::chrono::milliseconds helperReadyPoll{100};
  std::chrono::milliseconds parentExit{30000};
  std::chrono::milliseconds bootProof{45000};
  std::chrono::milliseconds bootPoll{200};
  std::chrono::milliseconds restoreRetry{200};
};
updateLimits limits();
void setLimitsForTest(const updateLimits& l);

class releaseManager {
 public:
  std::mutex checkMu;  // serializes update checks and the start of downloads
  std::mutex mu;       // guards every field below

  Context ctx;                              // guarded by mu: the loop's context while it runs
  CancelFunc cancel;                        // guarded by mu
  CancelFunc downloadCancel;                // guarded by mu
  releaseStatus status;                     // guarded by mu
  std::optional<signedRelease> envelope;    // guarded by mu
  std::optional<releaseManifest> manifest;  // guarded by mu
  releaseDownloadChoice choice;             // guarded by mu
  std::string choicePayload;                // guarded by mu
  int64_t notifiedBuild = 0;                // guarded by mu
  // Set by stopReleaseServices: no download starts any more, so no thread is left behind
  // that nobody joins.
  bool stopped = false;     // guarded by mu
  inbox::inboxState inbox;  // guarded by mu: the inbox cache and its user

  // Threads of the loop and of the download, joined by stopReleaseServices.
  std::thread loopThread;      // guarded by mu
  std::thread downloadThread;  // guarded by mu
  // The inbox's read-mark senders, also waited for by stopReleaseServices.
  inbox::threadSet markSenders;
};

// The manager of the application object, created on first use with state "idle".
releaseManager& releaseManagerOf(core::App& app);

void startReleaseServices(core::App& app, const Context& parent);
// Stops the loop, cancels a running download and waits for both threads to end.
void stopReleaseServices(core::App& app);

Error CheckUpdates(core::App& app);
releaseStatus ReleaseStatus(core::App& app);
void clearAvailableRelease(core::App& app);
void releaseEvent(core::App& app);

// What the loop runs after each check, with the loop's context: the inbox refresh.
void setLoopExtra(std::function<void(core::App&, const Context&)> fn);

// The notice to the desktop companion about a new release; lost when no companion is ready.
void showReleaseNotice(core::App& app, int64_t build, const std::string& version);

}  // namespace kelvor::update
