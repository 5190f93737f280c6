// The app list and adding an application, as the page reaches them through the window bridge:
// a Steam library and a running game in a temporary root, the open-file dialog answering from
// KELVOR_DEV_OPEN_FILE, every refusal with its own message and nothing saved for it.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "client/approuting/app_list.h"
#include "client/approuting/definition.h"
#include "client/approuting/ops.h"
#include "client/core/app.h"
#include "client/core/bridge.h"
#include "client/core/operations.h"
#include "client/core/testenv.h"
#include "platform/protect.h"

// Drives the app list and app adding the way the page does: each test posts a method name to the
// bridge over HTTP with its bearer secret and reads back either a result or an error. SetUp builds
// one store game in the temporary root, whose executable is a copy of /bin/sleep so it can really
// run, then starts the App with a key-file protection and a Bridge serving the approuting
// operations. addApp sets the picked path in the environment before the call, because the
// open-file dialog answers from it. Tests read saved state back under app->mu.
extern char** environ;

namespace kelvor::approuting {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class AppListBridge : public core::testing::TempRoot {
 protected:
  void SetUp() override {
    // The base SetUp runs first because every path below hangs off root.
    TempRoot::SetUp();
    ::setenv("SystemDrive", (root / "c").c_str(), 1);
    // One Steam game, found through the user's registry key.
    file("roaming/Registry/HKEY_CURRENT_USER/Software/Valve/Steam/values.json",
         R"({"SteamPath": {"type": "REG_SZ", "data": ")" + p("Steam") + R"("}})");
    file("Steam/steamapps/appmanifest_570.acf",
         "\"AppState\" { \"appid\" \"570\" \"name\" \"Dota 2\" \"installdir\" \"dota 2 beta\" }");
    fs::create_directories(root / "Steam/steamapps/common/dota 2 beta/game/bin");
    // A real binary, not the "MZ" stub, so a test can spawn it and have it show up as a running
    // game.
    fs::copy_file("/bin/sleep", root / "Steam/steamapps/common/dota 2 beta/game/bin/dota2.exe");

    dp = platform::newKeyFileProtection(platform::ProtectScope::kUser,
                                        (root / "keys/user.key").string(), "uid:1");
    core::AppConfig cfg;
    cfg.exe = p("programfiles/Kelvor/Kelvor.exe");
    cfg.protect = dp.get();
    app = std::make_unique<core::App>(std::move(cfg));
    bindAppRoutingOperations(table);
    bridge = std::make_unique<core::Bridge>(*app, table);
    // start returns a value that is false on success; anything else stops setup before the App
    // gets the bridge.
    ASSERT_FALSE(bridge->start());
    // The App receives the bridge only after it is listening.
    app->startup(bridge.get());
  }
  void TearDown() override {
    // game stays -1 unless a test spawned it, so only a spawned process is killed and reaped.
    if (game > 0) {
      ::kill(game, SIGKILL);
      ::waitpid(game, nullptr, 0);
    }
    // The bridge was built from *app, so it is torn down before the App.
    bridge.reset();
    app.reset();
    ::unsetenv("KELVOR_DEV_OPEN_FILE");
    ::unsetenv("SystemDrive");
    TempRoot::TearDown();
  }

  std::string p(const std::string& rel) { return (root / rel).string(); }
  // The default content "MZ" gives a tiny file that exists for tests needing an .exe on disk.
  std::string file(const std::string& rel, const std::string& content = "MZ") {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << content;
    return p(rel);
  }
  // One call as the page makes it: {"result": ...} or {"error": "..."}.
  Json call(const std::string& method) {
    httplib::Client cli(bridge->host(), bridge->port());
    httplib::Headers h = {{"Authorization", "Bearer " + bridge->secret()}};
    auto res =
        cli.Post("/bridge/call", h, marshal(Json{{"method", method}, {"args", Json::array()}}),
                 "application/json");
    // A failed request or non-200 status becomes an error named "transport"; a body that does not
    // decode gives a null Json.
    if (!res || res->status != 200) return Json{{"error", "transport"}};
    auto doc = decodeDocument(res->body);
    return doc.ok() ? *doc : Json();
  }
  // An empty picked string stands for a cancelled dialog.
  Json addApp(const std::string& picked, const std::string& method = "AddApp") {
    ::setenv("KELVOR_DEV_OPEN_FILE", picked.c_str(), 1);
    return call(method);
  }
  // Returns null Json when no row has the id, which tests use to check an app has left the list.
  Json row(const Json& list, const std::string& id) {
    for (const auto& r : list) {
      if (r.value("id", "") == id) return r;
    }
    return Json();
  }
  std::vector<std::string> extraPaths() {
    std::lock_guard lock(app->mu);
    return app->st.ExtraGamePaths;
  }

  std::unique_ptr<platform::DataProtection> dp;
  std::unique_ptr<core::App> app;
  core::OperationTable table;
  std::unique_ptr<core::Bridge> bridge;
  pid_t game = -1;
};

TEST_F(AppListBridge, AddAppRefusesWhatCannotBeAnApp) {
  const std::string chooseExe = "Choose an installed .exe application.";
  const std::string notKelvor = "Choose a game or application, not Kelvor itself.";
  struct Case {
    const char* name;
    std::string picked;
    std::string error;
  };
  const Case cases[] = {
      {"relative path", "game.exe", chooseExe},
      {"missing file", p("nowhere/game.exe"), chooseExe},
      {"not an executable", file("Tools/readme.txt"), chooseExe},
      {"a folder named like one",
       (fs::create_directories(root / "Tools/dir.exe"), p("Tools/dir.exe")), chooseExe},
      {"protected browser", file("Apps/Chrome/chrome.exe"),
       "Browsers and Telegram always use your normal internet connection."},
      {"Kelvor itself", file("Other/KELVOR.EXE"), notKelvor},
      {"the engine", file("programdata/Kelvor/engine/sing-box-1.14.4.exe"), notKelvor},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json out = addApp(c.picked);
    EXPECT_EQ(out.value("error", ""), c.error) << out.dump();
    // Checked after every case: no refusal may save a path.
    EXPECT_TRUE(extraPaths().empty());
  }
  // A cancelled dialog: no id, no error, nothing saved.
  Json out = addApp("");
  EXPECT_EQ(out, (Json{{"result", ""}}));
  EXPECT_TRUE(extraPaths().empty());
}

TEST_F(AppListBridge, AddAppReturnsTheCoveringAppOrAddsOne) {
  // Inside the Steam library: the game's own id, nothing added.
  Json out = addApp(p("Steam/steamapps/common/dota 2 beta/game/bin/dota2.exe"));
  // A file inside a discovered library root maps to that game's id and adds nothing.
  EXPECT_EQ(out, (Json{{"result", "steam:570"}}));
  EXPECT_TRUE(extraPaths().empty());

  // Covered by nothing: a custom app under the path's id, saved and listed.
  const std::string tool = file("Tools/MyTool.exe");
  // The second method name reaches the same operation; the later AddApp call on the same file
  // confirms both share one saved list.
  out = addApp(tool, "AddGame");
  EXPECT_EQ(out, (Json{{"result", pathID("custom", tool)}}));
  EXPECT_EQ(extraPaths(), std::vector<std::string>{tool});
  // The choice survives a restart of the program.
  auto saved = core::loadState(*dp);
  EXPECT_EQ(saved.ExtraGamePaths, std::vector<std::string>{tool});
  // The same file again: the same id, not a second entry.
  out = addApp(tool);
  EXPECT_EQ(out, (Json{{"result", pathID("custom", tool)}}));
  EXPECT_EQ(extraPaths().size(), 1u);

  Json list = call("ListApps").value("result", Json());
  Json custom = row(list, pathID("custom", tool));
  // The name comes from the file stem, and a custom app has no download support.
  EXPECT_EQ(custom, (Json{{"id", pathID("custom", tool)},
                          {"name", "MyTool"},
                          {"category", "other"},
                          {"enabled", true},
                          {"icon_key", pathID("custom", tool)},
                          {"downloads_supported", false},
                          {"downloads_enabled", false},
                          {"pending", false},
                          {"running", false},
                          {"state", "not_running"}}));
}

TEST_F(AppListBridge, ListShowsRunningChoicesAndPendingWhileConnected) {
  const std::string exe = p("Steam/steamapps/common/dota 2 beta/game/bin/dota2.exe");
  // The "60" argument keeps the sleep copy alive for a minute, longer than the test needs.
  char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("60"), nullptr};
  ASSERT_EQ(::posix_spawn(&game, exe.c_str(), nullptr, nullptr, argv, environ), 0);
  // The process shows its image once exec has happened.
  const std::string link = "/proc/" + std::to_string(game) + "/exe";
  // Polls up to 200 times 10 ms, about 2 s, until /proc shows the copied image; before exec it
  // points at the test binary.
  for (int i = 0; i < 200 && fs::read_symlink(link).string() != exe; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  struct Case {
    const char* name;
    std::optional<core::appPreference> pref;
    bool connected;
    bool enabled;
    std::string state;
    bool pending;
  };
  const Case cases[] = {
      {"running and enabled by default", std::nullopt, false, true, "waiting", false},
      {"running and switched off", core::appPreference{false, false}, false, false, "direct",
       false},
      {"connected: the choice waits for the next connect", std::nullopt, true, true, "pending",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(app->mu);
      // Preferences are cleared on each pass so one case's choice does not leak into the next.
      app->st.AppPreferences.clear();
      if (c.pref) app->st.AppPreferences["steam:570"] = *c.pref;
      // want stands for the connection being wanted; with it set, a choice shows as pending rather
      // than taking effect.
      app->want = c.connected;
    }
    Json r = row(call("ListApps").value("result", Json()), "steam:570");
    EXPECT_EQ(r.value("name", ""), "Dota 2");
    EXPECT_EQ(r.value("category", ""), "game");
    // The fallback is the opposite of the expected value, so a missing key fails instead of
    // passing by default.
    EXPECT_EQ(r.value("enabled", !c.enabled), c.enabled);
    EXPECT_EQ(r.value("running", false), true);
    EXPECT_EQ(r.value("pending", !c.pending), c.pending);
    EXPECT_EQ(r.value("state", ""), c.state);
  }
  {
    std::lock_guard lock(app->mu);
    app->want = false;
  }
  // A game removed from the library leaves the list on RefreshApps, not before.
  fs::remove(p("Steam/steamapps/appmanifest_570.acf"));
  // ListApps answers from the cached catalog, so the removed manifest still shows; RefreshApps
  // rediscovers and drops it.
  EXPECT_FALSE(row(call("ListApps").value("result", Json()), "steam:570").is_null());
  EXPECT_TRUE(row(call("RefreshApps").value("result", Json()), "steam:570").is_null());
}

}  // namespace
}  // namespace kelvor::approuting
