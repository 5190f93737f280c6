// The application window over Debian's Chromium (headless here): window commands travel on the
// browser's control channel and change the window's state; run by root, the browser runs as
// another user in a profile of that user's, which is removed without following its links.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/app_browser.h"

namespace kelvor::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The user a browser of a root test runs as.
std::optional<DesktopUser> browserUser() {
  if (::geteuid() != 0) return std::nullopt;
  ::setenv("KELVOR_DEV_DESKTOP_USER", "65534", 1);
  auto user = desktopUser();
  ::unsetenv("KELVOR_DEV_DESKTOP_USER");
  if (!user) return std::nullopt;
  return *user;
}

TEST(AppBrowserTest, WindowCommandsChangeTheWindowState) {
  const std::string browser = "/usr/bin/chromium";
  if (::access(browser.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << browser;
  auto user = browserUser();
  if (::geteuid() == 0) ASSERT_TRUE(user);
  auto profile = BrowserProfile::create(fs::temp_directory_path().string(), user);
  ASSERT_TRUE(profile.ok()) << profile.error().message();
  AppBrowserOptions opt;
  opt.url = "data:text/html,<title>Kelvor</title>";
  opt.profileDir = (*profile)->path();
  opt.user = user;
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
}

// A program running as root does not run the browser as root, whatever it is asked.
TEST(AppBrowserTest, RootNeverRunsTheBrowser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  AppBrowserOptions opt;
  opt.url = "http://127.0.0.1:1/";
  opt.profileDir = "/nonexistent";
  struct Case {
    const char* name;
    std::optional<DesktopUser> user;
  } cases[] = {{"no user", std::nullopt}, {"root as the user", DesktopUser{}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    opt.user = c.user;
    auto opened = AppBrowser::open("/usr/bin/touch", opt);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().message(), "refusing to run the browser as root");
  }
}

// The profile belongs to the browser's user, who may fill it with links to anything; removing
// it removes the links, never what they point to.
TEST(AppBrowserTest, ProfileRemovalFollowsNoLink) {
  char tmpl[] = "/tmp/kelvor-profile-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path dir = tmpl;
  fs::path victim = dir / "victim";
  fs::create_directories(victim / "inner");
  std::ofstream(victim / "inner/file") << "kept";
  auto user = browserUser();
  std::string path;
  {
    auto profile = BrowserProfile::create(dir.string(), user);
    ASSERT_TRUE(profile.ok()) << profile.error().message();
    path = (*profile)->path();
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, user ? user->uid : ::geteuid());
    fs::create_directories(fs::path(path) / "Default/Cache");
    std::ofstream(fs::path(path) / "Default/Cache/data") << "x";
    fs::create_directory_symlink(victim, fs::path(path) / "Default/link");
    fs::create_symlink(victim / "inner/file", fs::path(path) / "filelink");
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_TRUE(fs::exists(victim / "inner/file"));
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace kelvor::platform
