#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "client/core/app.h"
#include "client/core/testenv.h"
#include "client/desktop/carried.h"
#include "client/desktop/launch.h"
#include "client/desktop/manager.h"
#include "client/desktop/testshell.h"
#include "internal/base/encoding.h"
#include "platform/protect.h"

namespace kelvor::desktop {
namespace {

namespace fs = std::filesystem;

std::string gzip(const std::string& data) {
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

using ::kelvor::core::testing::slurp;

class DesktopCarried : public core::testing::TempRoot {};

TEST_F(DesktopCarried, WritesOncePerBuild) {
  std::string dir = (root / "programfiles/Kelvor/desktop").string();
  std::string exe =
      "\x7f"
      "ELF companion build 1";
  auto first = ensureDesktopBinary(gzip(exe), dir);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(fs::path(first->path).filename().string(),
            "KelvorDesktop-" + sha256Hex(exe).substr(0, 16) + ".exe");
  EXPECT_EQ(slurp(first->path), exe);
  struct stat st1 {};
  ASSERT_EQ(::stat(first->path.c_str(), &st1), 0);
  EXPECT_EQ(st1.st_mode & 0777, 0755u);

  // The same build again: the file is used as it is, not rewritten.
  auto again = ensureDesktopBinary(gzip(exe), dir);
  ASSERT_TRUE(again.ok());
  struct stat st2 {};
  ::stat(again->path.c_str(), &st2);
  EXPECT_EQ(st2.st_ino, st1.st_ino);

  // A file that was changed under that name is written afresh.
  { std::ofstream(first->path, std::ios::binary) << "tampered"; }
  ASSERT_TRUE(ensureDesktopBinary(gzip(exe), dir).ok());
  EXPECT_EQ(slurp(first->path), exe);

  // Another build gets a file of its own; the old one stays.
  auto other = ensureDesktopBinary(gzip(exe + "2"), dir);
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->path, first->path);
  EXPECT_TRUE(fs::exists(first->path));
}

TEST_F(DesktopCarried, RefusesBrokenOrHugeStreams) {
  std::string dir = (root / "d").string();
  std::string gz = gzip("companion");
  struct Case {
    const char* name;
    std::string stream;
  } cases[] = {
      {"not gzip", "companion"},
      {"cut short", gz.substr(0, gz.size() - 6)},
      {"exactly 32 MiB", gzip(std::string(kMaxDesktopHelper, 'z'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ensureDesktopBinary(c.stream, dir);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "invalid desktop helper");
  }
  EXPECT_TRUE(ensureDesktopBinary(gzip(std::string(kMaxDesktopHelper - 1, 'z')), dir).ok());
}

TEST(DesktopLaunch, CommandLine) {
  EXPECT_EQ(desktopArgs("/d/K.exe", "P", 42, "/opt/Kelvor.exe", false),
            (std::vector<std::string>{"/d/K.exe", "-pipe", "P", "-parent", "42", "-core",
                                      "/opt/Kelvor.exe"}));
  EXPECT_EQ(desktopArgs("/d/K.exe", "P", 42, "/opt/Kelvor.exe", true).back(), "-portable");
}

TEST(DesktopRestart, RunsWithoutAnAnswerAreRetriedEverMoreSlowly) {
  using std::chrono::milliseconds;
  DesktopLimits l;  // 5 s, at most 5 minutes
  struct Case {
    int failed;
    milliseconds want;
  } cases[] = {
      {0, milliseconds(5000)},    // the companion had answered
      {1, milliseconds(5000)},    // one failure
      {2, milliseconds(10000)},   // then doubled
      {4, milliseconds(40000)},   //
      {7, milliseconds(300000)},  // 320 s capped
      {1000, milliseconds(300000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failed);
    EXPECT_EQ(restartPauseAfter(l, c.failed), c.want);
  }
  // A cap below the first pause never shortens it.
  l.maxRestartPause = milliseconds(100);
  EXPECT_EQ(restartPauseAfter(l, 3), milliseconds(5000));
}

class DesktopWindow : public core::testing::TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    dp = platform::newKeyFileProtection(platform::ProtectScope::kUser,
                                        (root / "keys/user.key").string(), "uid:1");
    core::AppConfig cfg;
    cfg.exe = "/opt/Kelvor/Kelvor.exe";
    cfg.protect = dp.get();
    cfg.hooks.desktopQuitting = [](core::App& a) { return desktopQuitting(a); };
    cfg.hooks.hideWindow = [](core::App& a) { hideWindow(a); };
    app = std::make_unique<core::App>(std::move(cfg));
    app->startup(&shell);
    DesktopConfig dc;
    dc.updateInstalling = [this](core::App&) { return installing; };
    m = std::make_shared<desktopManager>(std::move(dc));
    std::lock_guard lk(app->mu);
    app->desktop = m;
  }
  void TearDown() override {
    app->shutdown();
    TempRoot::TearDown();
  }
  std::unique_ptr<platform::DataProtection> dp;
  testing::RecordingShell shell;
  std::unique_ptr<core::App> app;
  std::shared_ptr<desktopManager> m;
  bool installing = false;
};

TEST_F(DesktopWindow, ClosingHidesOnlyWhileTheIconIsPresent) {
  struct Case {
    const char* name;
    bool ready;
    std::vector<std::string> want;
    bool hidden;
  } cases[] = {
      {"icon present", true, {"hide"}, true},
      {"no icon", false, {"minimize"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m->ready = c.ready;
    m->hidden = !c.hidden;
    EXPECT_TRUE(app->beforeClose());  // the window stays open
    EXPECT_EQ(shell.take(), c.want);
    EXPECT_EQ(m->hidden.load(), c.hidden);
  }
  ShowWindow(*app);
  EXPECT_FALSE(m->hidden.load());
  EXPECT_EQ(shell.take(), (std::vector<std::string>{"unminimize", "show"}));
  MinimizeWindow(*app);
  ToggleMaximizeWindow(*app);
  EXPECT_EQ(shell.take(), (std::vector<std::string>{"minimize", "maximize"}));
}

TEST_F(DesktopWindow, QuittingOrInstallingLetsTheWindowClose) {
  EXPECT_FALSE(desktopQuitting(*app));
  installing = true;
  EXPECT_TRUE(desktopQuitting(*app));
  installing = false;
  QuitApp(*app);
  EXPECT_TRUE(desktopQuitting(*app));
  EXPECT_FALSE(app->beforeClose());
  EXPECT_EQ(shell.take(), (std::vector<std::string>{"quit"}));
}

TEST_F(DesktopWindow, NoticesGoOnlyToAReadyCompanion) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
  auto companion = desktopbridge::NewConn(sv[1]);
  {
    std::lock_guard lk(m->mu);
    m->conn = desktopbridge::NewConn(sv[0]);
  }
  showDesktopNotification(*app, "early", "T", "B", "inbox");
  m->ready = true;
  showDesktopNotification(*app, "n1", "Title", "Body", "update");
  auto got = companion->Receive();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (desktopbridge::Message{"notify", "n1", "Title", "Body", "update"}));
}

// A companion without an icon host answers "unready" at once: it is kept past the ready wait
// (no restart every few seconds), the window is minimised rather than hidden, and its "ready"
// once a host appears is taken as usual.
TEST_F(DesktopWindow, ACompanionWithoutAnIconHostIsKept) {
  DesktopConfig dc;
  dc.limits.readyWait = std::chrono::milliseconds(50);
  auto mgr = std::make_shared<desktopManager>(std::move(dc));
  {
    std::lock_guard lk(app->mu);
    app->desktop = mgr;
  }
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
  auto companion = desktopbridge::NewConn(sv[1]);
  auto mine = desktopbridge::NewConn(sv[0]);
  std::atomic<bool> ended{false};
  std::thread serve([&] {
    (void)serveCompanion(Context(), *app, *mgr, mine);
    ended = true;
  });
  ASSERT_FALSE(companion->Send(desktopbridge::Message{"unready", "", "", "", ""}));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!mgr->answered && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(mgr->answered.load());
  // Well past the (shortened) ready wait: still connected.
  (void)Context().sleep(std::chrono::milliseconds(400));
  EXPECT_FALSE(ended.load());
  EXPECT_FALSE(mgr->ready.load());
  shell.take();
  EXPECT_TRUE(app->beforeClose());
  EXPECT_EQ(shell.take(), std::vector<std::string>{"minimize"});
  EXPECT_FALSE(mgr->hidden.load());
  // A host appeared: the icon is there, and closing hides to it.
  ASSERT_FALSE(companion->Send(desktopbridge::Message{"ready", "", "", "", ""}));
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!mgr->ready && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(app->beforeClose());
  EXPECT_EQ(shell.take(), std::vector<std::string>{"hide"});
  (void)companion->Close();
  serve.join();
  EXPECT_FALSE(mgr->ready.load());
}

// The companion's "disconnect" and "quit" run on threads of their own; stopping the link waits
// for them, so none of them is still at work once the application goes away.
TEST_F(DesktopWindow, CompanionQuitAndDisconnectThreadsEndBeforeTheStopReturns) {
  std::atomic<int> disconnects{0};
  DesktopConfig dc;
  dc.disconnect = [&](core::App&) {
    // A slow disconnect: its thread is still at work when the link stops.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    disconnects++;
  };
  auto mgr = std::make_shared<desktopManager>(std::move(dc));
  {
    std::lock_guard lk(app->mu);
    app->desktop = mgr;
  }
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
  auto companion = desktopbridge::NewConn(sv[1]);
  auto mine = desktopbridge::NewConn(sv[0]);
  std::thread serve([&] { (void)serveCompanion(Context(), *app, *mgr, mine); });
  ASSERT_FALSE(companion->Send(desktopbridge::Message{"disconnect", "", "", "", ""}));
  ASSERT_FALSE(companion->Send(desktopbridge::Message{"quit", "", "", "", ""}));
  // Quitting stops the link, which closes the connection and ends the run.
  serve.join();
  stopDesktop(*app);
  EXPECT_EQ(disconnects.load(), 2);  // the companion's and the quit's own
  EXPECT_TRUE(shell.has("quit"));
  std::lock_guard lk(mgr->workMu);
  EXPECT_TRUE(mgr->work.empty());
}

}  // namespace
}  // namespace kelvor::desktop
