// A whole machine's worth of stores, built in a temporary root: the registry as the files other
// programs write, the stores' folders and manifests, and a game process started from a copied
// executable. Discovery must find exactly these apps, the same way every time, and a damaged
// input must cost only its own entry.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "client/approuting/catalog.h"
#include "client/approuting/catalog_ops.h"

// Builds a fake machine under a fresh /tmp folder: environment variables point the system folders
// at subfolders, the registry lives as JSON files per key, and the stores' folders and manifests
// sit beside a running copy of /bin/sleep posing as a game. The tests call discovery with one
// user-added path and compare every field of the result with a fixed expected list, in order. A
// second test applies damaging changes one after another and requires the same catalog each time.
// TearDown kills the spawned process and deletes the root.
extern char** environ;

namespace kelvor::approuting {
namespace {

namespace fs = std::filesystem;

// One expected catalog entry; roots are folders an app owns, executables are single files matched
// directly.
struct want {
  std::string id;
  std::string name;
  std::string category;
  std::vector<std::string> roots;
  std::vector<std::string> executables;
  std::string icon;
  bool enabled;
};

class CatalogFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelvor-machine-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    // Each variable points a system folder at a subfolder of root, so discovery never looks
    // outside the fixture.
    for (auto [name, sub] : {std::pair{"LOCALAPPDATA", "local"},
                             {"APPDATA", "roaming"},
                             {"PROGRAMDATA", "programdata"},
                             {"ProgramFiles", "pf"},
                             {"ProgramFiles(x86)", "pf86"},
                             {"SystemDrive", "c"},
                             {"TEMP", "temp"}}) {
      ::setenv(name, (root / sub).c_str(), 1);
    }
    build();
  }
  void TearDown() override {
    if (game > 0) {
      ::kill(game, SIGKILL);
      ::waitpid(game, nullptr, 0);
    }
    fs::remove_all(root);
  }

  std::string p(const std::string& rel) { return (root / rel).string(); }
  std::string file(const std::string& rel, const std::string& content = "MZ") {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << content;
    return p(rel);
  }
  // A registry key written as the fixed layout: a folder per component and "values.json".
  void regKey(const std::string& hive, const std::string& key, const nlohmann::json& values) {
    // Any hive other than "HKLM" is written under the current-user tree.
    std::string base = hive == "HKLM" ? "programdata/Registry/HKEY_LOCAL_MACHINE"
                                      : "roaming/Registry/HKEY_CURRENT_USER";
    file(base + "/" + key + "/values.json", values.dump());
  }
  static nlohmann::json sz(const std::string& s) { return {{"type", "REG_SZ"}, {"data", s}}; }

  void build() {
    // Steam: the folder from the user's key, a second library from libraryfolders.vdf.
    regKey("HKCU", "Software/Valve/Steam", {{"SteamPath", sz(p("Steam"))}});
    // The first library lists itself as well as Lib2; the expected list still has each game once.
    file("Steam/steamapps/libraryfolders.vdf",
         "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + p("Steam") +
             "\"\n\t}\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"" + p("Lib2") + "\"\n\t}\n}\n");
    file("Steam/steamapps/appmanifest_570.acf",
         "\"AppState\"\n{\n\t\"appid\"\t\t\"570\"\n\t\"name\"\t\t\"Dota 2\"\n"
         "\t\"installdir\"\t\t\"dota 2 beta\"\n}\n");
    file("Steam/steamapps/common/dota 2 beta/game/bin/win64/dota2.exe");
    file("Lib2/steamapps/appmanifest_730.acf",
         "\"AppState\" { \"appid\" \"730\" \"name\" \"Counter-Strike 2\" \"installdir\" "
         "\"Counter-Strike Global Offensive\" }");
    file("Lib2/steamapps/common/Counter-Strike Global Offensive/game/bin/win64/cs2.exe");
    // Epic.
    file("programdata/Epic/EpicGamesLauncher/Data/Manifests/4A1B.item",
         nlohmann::json{{"AppName", "Fortnite"},
                        {"DisplayName", "Fortnite"},
                        {"InstallLocation", p("Epic/Fortnite")},
                        {"LaunchExecutable", "FortniteGame/FortniteClient-Win64-Shipping.exe"}}
             .dump());
    file("Epic/Fortnite/FortniteGame/FortniteClient-Win64-Shipping.exe");
    // GOG (one with its name, one named after its folder) and Ubisoft.
    regKey("HKLM", "SOFTWARE/GOG.com/Games/1207658924",
           {{"path", sz(p("GOG/Witcher"))}, {"gameName", sz("The Witcher")}});
    // This key has no gameName, so the expected name "Gwent" must come from the install folder.
    regKey("HKLM", "SOFTWARE/WOW6432Node/GOG.com/Games/1423049311", {{"path", sz(p("GOG/Gwent"))}});
    file("GOG/Witcher/witcher.exe");
    file("GOG/Gwent/Gwent.exe");
    regKey("HKLM", "SOFTWARE/WOW6432Node/Ubisoft/Launcher/Installs/635",
           {{"InstallDir", sz(p("Ubisoft/Anno 1800"))}});
    file("Ubisoft/Anno 1800/Bin/Win64/Anno1800.exe");
    // Xbox on drive C.
    file("c/XboxGames/Halo Infinite/Content/MicrosoftGame.config", "<Game/>");
    file("c/XboxGames/Halo Infinite/Content/HaloInfinite.exe");
    // Two Discord variants and the per-user application.
    file("local/Discord/app-1.0.9/Discord.exe");
    // Update.exe sits beside the versioned folder and is expected among this app's process names.
    file("local/Discord/Update.exe");
    file("local/DiscordPTB/app-1.0.1/DiscordPTB.exe");
    file("local/Programs/Brindle/Brindle.exe");
    // Two launchers in their default folders.
    file("pf86/Epic Games/Launcher/Portal/Binaries/Win64/EpicGamesLauncher.exe");
    file("c/Riot Games/Riot Client/RiotClientServices.exe");
    // A user-added tool.
    file("Tools/MyTool.exe");
    // A running game from a copied executable.
    fs::create_directories(root / "Games/Apex");
    // Found only because it runs: its id is built from the executable path, and it is matched by
    // that file rather than a root.
    fs::copy_file("/bin/sleep", root / "Games/Apex/r5apex.exe");
    std::string exe = p("Games/Apex/r5apex.exe");
    char* argv[] = {exe.data(), const_cast<char*>("60"), nullptr};
    ASSERT_EQ(::posix_spawn(&game, exe.c_str(), nullptr, nullptr, argv, environ), 0);
  }

  // Order is by category (game, launcher, other) and then by name, which fixes indexes the tests
  // use: 3 is "steam:570", 8 is "launcher:epic", 11 is "app:discord".
  std::vector<want> expected() {
    std::string apex = p("Games/Apex/r5apex.exe");
    return {
        {"ubisoft:635",
         "Anno 1800",
         "game",
         {p("Ubisoft/Anno 1800")},
         {},
         p("Ubisoft/Anno 1800/Bin/Win64/Anno1800.exe"),
         true},
        {pathID("game", apex), "Apex Legends", "game", {}, {apex}, apex, true},
        {"steam:730",
         "Counter-Strike 2",
         "game",
         {p("Lib2/steamapps/common/Counter-Strike Global Offensive")},
         {},
         p("Lib2/steamapps/common/Counter-Strike Global Offensive/game/bin/win64/cs2.exe"),
         true},
        {"steam:570",
         "Dota 2",
         "game",
         {p("Steam/steamapps/common/dota 2 beta")},
         {},
         p("Steam/steamapps/common/dota 2 beta/game/bin/win64/dota2.exe"),
         true},
        {"epic:Fortnite",
         "Fortnite",
         "game",
         {p("Epic/Fortnite")},
         {},
         p("Epic/Fortnite/FortniteGame/FortniteClient-Win64-Shipping.exe"),
         true},
        {"gog:1423049311", "Gwent", "game", {p("GOG/Gwent")}, {}, p("GOG/Gwent/Gwent.exe"), true},
        {pathID("xbox", p("c/XboxGames/Halo Infinite")),
         "Halo Infinite",
         "game",
         {p("c/XboxGames/Halo Infinite/Content")},
         {},
         p("c/XboxGames/Halo Infinite/Content/HaloInfinite.exe"),
         true},
        {"gog:1207658924",
         "The Witcher",
         "game",
         {p("GOG/Witcher")},
         {},
         p("GOG/Witcher/witcher.exe"),
         true},
        {"launcher:epic",
         "Epic Games",
         "launcher",
         {p("pf86/Epic Games/Launcher")},
         {},
         p("pf86/Epic Games/Launcher/Portal/Binaries/Win64/EpicGamesLauncher.exe"),
         false},
        {"launcher:riot",
         "Riot Client",
         "launcher",
         {p("c/Riot Games/Riot Client")},
         {},
         p("c/Riot Games/Riot Client/RiotClientServices.exe"),
         false},
        {"app:brindle",
         "Brindle",
         "other",
         {},
         {p("local/Programs/Brindle/Brindle.exe")},
         p("local/Programs/Brindle/Brindle.exe"),
         true},
        {"app:discord",
         "Discord",
         "other",
         {p("local/Discord")},
         {},
         p("local/Discord/app-1.0.9/Discord.exe"),
         true},
        {"app:discord-ptb",
         "Discord PTB",
         "other",
         {p("local/DiscordPTB")},
         {},
         p("local/DiscordPTB/app-1.0.1/DiscordPTB.exe"),
         true},
        {pathID("custom", p("Tools/MyTool.exe")),
         "MyTool",
         "other",
         {},
         {p("Tools/MyTool.exe")},
         p("Tools/MyTool.exe"),
         true},
    };
  }

  void expectCatalog(const std::vector<appDefinition>& got, const std::vector<want>& wants) {
    // ASSERT stops on a size mismatch so the indexed loop never reads past either list.
    ASSERT_EQ(got.size(), wants.size());
    for (size_t i = 0; i < wants.size(); ++i) {
      SCOPED_TRACE(wants[i].id);
      EXPECT_EQ(got[i].ID, wants[i].id);
      EXPECT_EQ(got[i].Name, wants[i].name);
      EXPECT_EQ(got[i].Category, wants[i].category);
      EXPECT_EQ(got[i].Roots, wants[i].roots);
      EXPECT_EQ(got[i].Executables, wants[i].executables);
      // The found icon path is normalized first, so "." or ".." segments in it do not fail the
      // match.
      EXPECT_EQ(fs::path(got[i].IconPath).lexically_normal(), fs::path(wants[i].icon));
      EXPECT_EQ(got[i].Enabled, wants[i].enabled);
    }
  }

  fs::path root;
  pid_t game = -1;
};

TEST_F(CatalogFixture, FindsEveryStoreTwiceWithIdenticalIds) {
  std::vector<std::string> extra = {p("Tools/MyTool.exe")};
  auto first = discoverAppCatalog(extra);
  expectCatalog(first, expected());
  auto second = discoverAppCatalog(extra);
  // A second run must give identical entries, ids included.
  EXPECT_EQ(first, second);
  const appDefinition& discord = first[11];
  EXPECT_EQ(discord.ProcessNames, (std::vector<std::string>{"Discord.exe", "Update.exe"}));
  EXPECT_EQ(discord.DNSDomains.size(), 8u);
  EXPECT_EQ(first[8].DownloadDomains.size(), 6u);
  EXPECT_EQ(first[8].DNSDomains.size(), 1u);

  // The App's cache lays the saved choices over discovery.
  core::AppConfig cfg;
  cfg.state.ExtraGamePaths = extra;
  cfg.state.AppPreferences["launcher:epic"] = {true, true};
  cfg.state.AppPreferences["steam:570"] = {false, false};
  core::App app(std::move(cfg));
  auto cached = catalogSnapshot(app);
  ASSERT_EQ(cached.size(), first.size());
  EXPECT_TRUE(cached[8].Enabled && cached[8].Downloads);
  EXPECT_FALSE(cached[3].Enabled);
  fs::remove(root / "Tools/MyTool.exe");
  // The snapshot is cached, so deleting the tool's file changes nothing until refreshCatalog
  // rediscovers and drops that one entry.
  EXPECT_EQ(catalogSnapshot(app).size(), first.size());  // no rediscovery
  EXPECT_EQ(refreshCatalog(app).size(), first.size() - 1);
}

TEST_F(CatalogFixture, DamagedInputsCostOnlyTheirOwnEntry) {
  std::vector<std::string> extra = {p("Tools/MyTool.exe")};
  struct Case {
    const char* name;
    std::function<void()> damage;
  } cases[] = {
      {"truncated steam manifest",
       [&] {
         file("Steam/steamapps/appmanifest_999.acf", "\"AppState\" { \"appid\" \"999\" \"na");
       }},
      {"oversized epic manifest",
       [&] {
         file("Epic/Big/big.exe");
         nlohmann::json j = {{"AppName", "Big"},
                             {"InstallLocation", p("Epic/Big")},
                             {"LaunchExecutable", "big.exe"},
                             {"Padding", std::string(2 << 20, 'x')}};
         file("programdata/Epic/EpicGamesLauncher/Data/Manifests/big.item", j.dump());
       }},
      {"malformed epic manifest",
       [&] {
         file("programdata/Epic/EpicGamesLauncher/Data/Manifests/bad.item", "{\"AppName\":");
       }},
      {"registry value of the wrong type",
       [&] {
         file("GOG/Dword/x.exe");
         // The path exists on disk but arrives as a number with a non-string type, so the key must
         // yield nothing.
         regKey("HKLM", "SOFTWARE/GOG.com/Games/77",
                {{"path", {{"type", "REG_DWORD"}, {"data", 5}}}});
       }},
      {"damaged registry values file",
       [&] {
         // The values file is cut off mid-string, so it does not parse as JSON.
         file("programdata/Registry/HKEY_LOCAL_MACHINE/SOFTWARE/GOG.com/Games/78/values.json",
              "{\"path\": {\"type\": \"REG_SZ\", \"data\": \"" + p("GOG/Dword"));
       }},
      {"unreadable library folder",
       [&] {
         // A plain file where a library's steamapps folder should be.
         file("Lib3/steamapps", "not a folder");
         // The rewritten list uses flat path pairs; the Lib2 game is still expected, so Lib2 must
         // still be read from it.
         file("Steam/steamapps/libraryfolders.vdf", "\"path\" \"" + p("Steam") + "\" \"path\" \"" +
                                                        p("Lib2") + "\" \"path\" \"" + p("Lib3") +
                                                        "\"");
       }},
      {"symlink loops",
       [&] {
         // A two-link loop, a link to itself and a registry path into the loop; any of them could
         // stall a walk that follows links.
         fs::create_symlink(root / "loop-b", root / "loop-a");
         fs::create_symlink(root / "loop-a", root / "loop-b");
         fs::create_symlink(root / "local/DiscordCanary", root / "local/DiscordCanary");
         regKey("HKLM", "SOFTWARE/GOG.com/Games/79", {{"path", sz(p("loop-a"))}});
         // A folder link inside the install points back up at its parent, making a cycle under a
         // real game.
         fs::create_directory_symlink(root / "Epic", root / "Epic/Fortnite/FortniteGame/up");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    expectCatalog(discoverAppCatalog(extra), expected());
  }
}

}  // namespace
}  // namespace kelvor::approuting
