// ShellFrame: the window side of the shell on machines without a native web view. With a
// browser it shows the page as an application window (closing that window asks
// App::beforeClose; hiding closes it and showing opens it again; minimising and maximising go
// through the browser's control channel); without one it is headless and the page is only
// served on the bridge. run() is the shell's loop; the window commands may come from any
// thread.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "client/core/app.h"
#include "platform/app_browser.h"

namespace kelvor::core {

class ShellFrame final : public WindowShell {
 public:
  // `browser` empty means headless.
  ShellFrame(App& app, std::string browser, platform::AppBrowserOptions options);
  ~ShellFrame() override;

  bool headless() const { return browser_.empty(); }

  // Returns when the window has closed for good: after quit() or end(), or after the user
  // closed the browser window and App::beforeClose did not keep it open.
  void run();
  // Ends run() without asking App (a termination request).
  void end();

  // WindowShell: window commands. Events travel on the bridge, not here.
  void emit(std::string_view, const std::string*) override {}
  void show() override;
  // Also opens the window again when it was hidden.
  void unminimize() override;
  void hide() override;
  // Through the browser's control channel; a failure is logged (the page has no answer to
  // wait for). Without a window they do nothing.
  void minimize() override;
  void toggleMaximize() override;
  void quit() override { end(); }

 private:
  void openLocked();
  // The open window, kept alive for a command even if hide() closes it meanwhile.
  std::shared_ptr<platform::AppBrowser> current();

  App& app_;
  const std::string browser_;
  const platform::AppBrowserOptions options_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<platform::AppBrowser> window_;  // guarded by mu_; null while closed
  bool ended_ = false;                            // guarded by mu_
};

}  // namespace kelvor::core
