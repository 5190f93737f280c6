// The application window over Debian's Chromium (headless here): window commands travel on the
// browser's control channel and change the window's state.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/app_browser.h"

namespace kelvor::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(AppBrowserTest, WindowCommandsChangeTheWindowState) {
  const std::string browser = "/usr/bin/chromium";
  if (::access(browser.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << browser;
  fs::path profile =
      fs::temp_directory_path() / ("kelvor-app-browser-" + std::to_string(::getpid()));
  fs::create_directories(profile);
  AppBrowserOptions opt;
  opt.url = "data:text/html,<title>Kelvor</title>";
  opt.profileDir = profile.string();
  opt.width = 524;
  opt.height = 860;
  opt.extraArgs = {"--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                   "--disable-component-update"};
  auto opened = AppBrowser::open(browser, opt);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  auto& window = *opened;

  // The page's window appears once the browser has started; until then there is none.
  Result<std::string> state = Error::make("not asked");
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < deadline;) {
    state = window->windowState();
    if (state.ok()) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(state.ok()) << state.error().message();
  EXPECT_EQ(*state, "normal");

  struct Step {
    const char* name;
    Error (AppBrowser::*command)();
    const char* want;
  };
  const Step steps[] = {
      {"maximize", &AppBrowser::toggleMaximize, "maximized"},
      {"restore from maximized", &AppBrowser::toggleMaximize, "normal"},
      {"minimize", &AppBrowser::minimize, "minimized"},
      {"restore from minimized", &AppBrowser::restore, "normal"},
      {"restore a normal window", &AppBrowser::restore, "normal"},
      {"minimize again", &AppBrowser::minimize, "minimized"},
      {"maximize from minimized", &AppBrowser::toggleMaximize, "maximized"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    Error err = ((*window).*(s.command))();
    ASSERT_FALSE(err) << err.message();
    auto now = window->windowState();
    ASSERT_TRUE(now.ok()) << now.error().message();
    EXPECT_EQ(*now, s.want);
  }

  window->close();
  EXPECT_TRUE(window->waitExit(0ms));
  // A closed browser answers with an error, not a hang.
  EXPECT_TRUE(window->minimize());
  std::error_code ec;
  fs::remove_all(profile, ec);
}

}  // namespace
}  // namespace kelvor::platform
