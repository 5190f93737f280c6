// The connection's flags and every change of them. Four flags of App, guarded by its mu, say
// where the connection stands:
//   want      a connection is wanted: a connect runs, or a started tunnel is being watched
//   busy      an operation on the tunnel runs: a connect, or the give-up's disconnect
//   tunnelUp  the last evaluation saw a live handshake
//   probed    the current attempt has been connected at least once
// They change only through the steps below, each named after what happened, so the rules that
// tie them together are read here and a new caller cannot break them. Every step expects mu
// held; a step that changed what the page shows wakes the monitor, which then sends the status
// at once instead of at its next tick.
#pragma once

#include <chrono>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace kelvor::core {
class App;
}

namespace kelvor::tunnel {

// Connect asks to start. Refused (false, nothing changed) while a connect runs or a tunnel is
// wanted or up; otherwise the connect owns the connection: wanted, busy, no error shown.
bool connectRequestedLocked(core::App& app);
// The connect is about to start the service: a fresh attempt from `now`, not yet connected.
void attemptStartedLocked(core::App& app, Clock::TimePoint now);
// Whether the connect may go on: still wanted, and under the session it started with.
bool connectStillWantedLocked(const core::App& app, const std::string& token);
// The connect returned; a failed one also ends the wish.
void connectEndedLocked(core::App& app, bool failed);
// Disconnect, or the session's end: nothing is wanted and nothing is up.
void disconnectRequestedLocked(core::App& app);
// The service is absent or stopped. A connection still wanted while no operation runs has
// ended: the wish goes, with the service's reason as the error when it gave one (a plain stop
// shows none). True when the wish ended here.
bool serviceGoneLocked(core::App& app, const Error& reason);
// A part of the connection failed for good (the app router's error): the wish ends with it.
void connectionFailedLocked(core::App& app, const std::string& why);
// The monitor's reading: whether the handshake is live. The first live one marks the attempt
// as connected once.
void handshakeObservedLocked(core::App& app, bool live);
// The give-up of an attempt that never connected: the wish ends with `why` and the connection
// stays busy until the disconnect it starts returns. False (nothing changed) when the
// attempt is not wanted, an operation runs or it was connected once.
bool attemptGivenUpLocked(core::App& app, const std::string& why);
// The give-up's disconnect returned; its failure is added to the error.
void giveUpEndedLocked(core::App& app, const Error& stopErr);

// The monitor's side of the waking. While a monitorWake exists for an App, steps on it wake
// the monitor; waitUntil returns early for such a wake or when ctx ends.
class monitorWake {
 public:
  explicit monitorWake(const core::App& app);
  ~monitorWake();
  monitorWake(const monitorWake&) = delete;
  monitorWake& operator=(const monitorWake&) = delete;
  // True when woken by a step before `until`.
  bool waitUntil(const Context& ctx, std::chrono::steady_clock::time_point until);

 private:
  const core::App& app_;
};
// Wakes the App's monitor, if one runs. Safe with or without mu held.
void wakeMonitor(const core::App& app);

}  // namespace kelvor::tunnel
