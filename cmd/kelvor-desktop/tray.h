// The tray: the companion's icon with its menu, and its notices. A back end lives on the
// companion's one loop thread: every call below and every report it makes through `send`
// happen there. On Linux the session-bus back end shows a status-notifier icon with a menu and
// desktop notifications; the headless one serves machines without a session bus.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/desktopbridge/message.h"

namespace kelvor::companion {

// Reports to the main program; errors are ignored, as nobody could act on them.
using SendFunc = std::function<void(const desktopbridge::Message&)>;

inline constexpr const char* kTrayAddError = "cannot add Kelvor tray icon";
inline constexpr const char* kTip = "Kelvor";

class Tray {
 public:
  virtual ~Tray() = default;
  // Sets the tray up and puts the icon in place where a host draws icons; kTrayAddError when
  // the tray cannot be set up at all. Without a host (no session bus, or no status-notifier
  // watcher on it) the tray is still set up, only without its icon: present() tells which,
  // and the caller reports it. Later losses and recoveries of the icon are reported here as
  // "unready" and "ready".
  virtual Error add() = 0;
  // Whether the icon is in place, so that a window hidden to it can be brought back.
  virtual bool present() const = 0;
  // Shows a notice; the error text of showing it, empty on success.
  virtual std::string show(const desktopbridge::Message& notice) = 0;
  // Takes the icon away (at the end).
  virtual void remove() = 0;
};

// The session-bus tray; null when there is no session bus to speak to.
std::unique_ptr<Tray> newBusTray(SendFunc send, bool portable);
// A tray without a session bus: no icon, notices go to standard error.
std::unique_ptr<Tray> newHeadlessTray(SendFunc send);

}  // namespace kelvor::companion
