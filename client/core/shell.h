// The window shell of the windowed program: holds the single-instance lock, serves the page
// over the bridge, shows it in a window where the machine can open one, calls the application
// object's life-cycle hooks, and returns when the window has closed for good.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "client/core/app.h"
#include "client/core/bridge.h"
#include "internal/base/error.h"

namespace kelvor::core {

struct Colour {
  uint8_t r = 0, g = 0, b = 0, a = 255;
};

// The window's settings. Every value is kept even where a platform has no use for it (a
// browser window has no frameless mode, a headless shell has no window at all).
struct ShellSettings {
  std::string title = "Kelvor";  // the companion finds the window by this exact title
  int width = 524;
  int height = 860;
  int minWidth = 380;
  int minHeight = 620;
  bool resizable = true;
  bool frameless = true;  // the page draws its own title bar
  Colour background{8, 18, 29, 255};
  bool darkTheme = true;
  bool windowIcon = true;
  bool gpuAcceleration = true;
  std::string singleInstanceID = "kelvor-vpn-3b8e5d";
  // The web view's data folder: "webview" in the per-user data folder.
  std::string dataFolder;
  // This launch's command-line arguments, handed to the running instance when there is one.
  std::vector<std::string> args;
  // Serve the page on the bridge only, without opening any window.
  bool headless = false;
  // The browser that shows the page where a display is there; empty: the system's own
  // (AppBrowser::find, never one found through PATH). Tests put a stand-in here.
  std::string browser;
  // The shutdown hook: stops the release services, then the companion link. App::shutdown
  // runs after it.
  std::function<void()> onShutdown;
  BridgeOptions bridge;
};

// Runs the window shell until the window has closed for good: on Linux, when the browser
// window closes and App::beforeClose lets it, when App asks the shell to quit, or on SIGTERM
// or SIGINT. Running as root, the window opens as the desktop user (never as root; without a
// desktop user there is no window) and the bridge serves that user besides root. A second
// launch hands its arguments and working folder to the running instance
// (App::onSecondInstance) and returns at once without an error. Returns an error only when the
// shell could not start (the lock could not be taken or handed over, the bridge could not
// listen).
//
// Developer builds also read KELVOR_DEV_SHELL ("headless": no window) and
// KELVOR_DEV_BRIDGE_FILE (where to write {"url","port","secret"}, mode 0600, once the bridge
// listens; removed again on the way out).
Error runWindowShell(App& app, const OperationTable& ops, ShellSettings settings);

// Writes the bridge file: {"url","port","secret"} into `path`, readable by the owner alone,
// through a temporary file beside it so a reader never sees half of it.
Error writeBridgeFile(const std::string& path, const Bridge& bridge);

}  // namespace kelvor::core
