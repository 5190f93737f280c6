/*
 * Tests the catalogue helpers and discovery against a fresh temporary folder, an in-memory
 * registry and a fixed process list. The fixture points every source at that folder, so each test
 * builds only the files and registry values it needs. The tests check how executables are chosen,
 * how the walk is bounded, how uninstall icons and running processes are filtered, and how stores,
 * launchers and user paths merge into sorted, unique app definitions.
 */
#include "client/approuting/catalog.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "platform/fake/process_list.h"
#include "platform/fake/registry.h"
#include "platform/registry.h"

namespace kelvor::approuting {
namespace {

namespace fs = std::filesystem;
using platform::RegRoot;
using platform::RegValue;

// The key is matched without regard to case, an empty quoted value comes back empty, and the
// doubled backslashes in the file come back single. The key "a.p", which would match "app" if read
// as a pattern, finds nothing.
TEST(CatalogHelpersTest, VdfValueAndAppName) {
  const char* acf =
      "\"AppState\"\n{\n\t\"AppID\"\t\t\"570\"\n\t\"name\"  \"Dota 2\"\n"
      "\t\"installdir\"\t\"\"\n\t\"path\"\t\"D:\\\\Games\\\\Lib\"\n}";
  struct Case {
    const char* key;
    const char* want;
  } cases[] = {{"appid", "570"}, {"NAME", "Dota 2"},         {"installdir", ""},
               {"missing", ""},  {"path", "D:\\Games\\Lib"}, {"a.p", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(vdfValue(acf, c.key), c.want);
  }
  // A known executable maps to its display name whatever its case; any other name loses only a
  // final ".exe", and a bare ".exe" gives an empty name.
  struct Name {
    const char* file;
    const char* want;
  } names[] = {{"DOTA2.EXE", "Dota 2"},
               {"r5apex.exe", "Apex Legends"},
               {"MyGame.Win64.exe", "MyGame.Win64"},
               {"noext", "noext"},
               {".exe", ""}};
  for (const auto& n : names) {
    SCOPED_TRACE(n.file);
    EXPECT_EQ(appName(n.file), n.want);
  }
}

class CatalogTest : public ::testing::Test {
 protected:
  // Each test gets its own folder. getenv knows only GAMES, and driveRoot knows only drive C, so
  // no real system location leaks into discovery.
  void SetUp() override {
    char tmpl[] = "/tmp/kelvor-catalog-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    src.registry = &reg;
    src.processes = &procs;
    src.getenv = [this](const std::string& n) { return n == "GAMES" ? root.string() : ""; };
    src.driveRoot = [this](char l) { return l == 'C' ? (root / "c").string() : std::string(); };
    src.localAppData = (root / "local").string();
    src.programData = (root / "pd").string();
    src.programFiles = (root / "pf").string();
    src.programFilesX86 = (root / "pf86").string();
  }
  void TearDown() override { fs::remove_all(root); }

  // The default content "MZ" is the opening of a Windows executable.
  std::string file(const fs::path& rel, const std::string& content = "MZ") {
    fs::path p = root / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
    return p.string();
  }
  std::string dir(const fs::path& rel) {
    fs::create_directories(root / rel);
    return (root / rel).string();
  }
  const appDefinition* find(const std::vector<appDefinition>& list, const std::string& id) {
    for (const auto& d : list) {
      if (d.ID == id) return &d;
    }
    return nullptr;
  }

  fs::path root;
  platform::fake::MemoryRegistry reg;
  platform::fake::StaticProcessList procs;
  catalogSources src;
};

// Walk order puts a/ before z/, so first.exe is found first. Given names are tried in their own
// order and compared without case. A missing name falls through to the next one.
TEST_F(CatalogTest, ChooseAppIconOrderLimitsAndLinks) {
  std::string r = dir("app");
  file("app/z/second.exe");
  file("app/a/first.exe");
  EXPECT_EQ(chooseAppIcon(r, {"first.exe", "second.exe"}), (root / "app/a/first.exe").string());
  EXPECT_EQ(chooseAppIcon(r, {"missing.exe", "SECOND.EXE"}), (root / "app/z/second.exe").string());
  EXPECT_EQ(chooseAppIcon(r, {"none.exe"}), "");
  // Without names: the first executable, unless a known game comes later.
  EXPECT_EQ(chooseAppIcon(r, {}), (root / "app/a/first.exe").string());
  file("app/m/DOTA2.exe");
  EXPECT_EQ(chooseAppIcon(r, {}), (root / "app/m/DOTA2.exe").string());

  // Skipped folders, depth, protected files and links.
  std::string s = dir("skip");
  file("skip/steamapps/a.exe");
  file("skip/Node_Modules/a.exe");
  file("skip/_CommonRedist/a.exe");
  file("skip/1/2/3/4/5/6/7/deep.exe");
  file("skip/chrome.exe");
  file("skip/readme.txt");
  // The first link would expose app/'s executables, and the second points back at its own parent,
  // so following either link would change the result or loop.
  fs::create_directory_symlink(root / "app", root / "skip/link");
  fs::create_directory_symlink(root / "skip", root / "skip/loop");
  EXPECT_EQ(chooseAppIcon(s, {}), "");
  // Six folders deep is still inside the depth limit.
  file("skip/1/2/3/4/5/6/ok.exe");
  EXPECT_EQ(chooseAppIcon(s, {}), (root / "skip/1/2/3/4/5/6/ok.exe").string());

  // Only the first 2,500 entries count (the root is the first).
  std::string big = dir("big");
  for (int i = 0; i < 2499; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "a%04d.txt", i);
    std::ofstream(root / "big" / name) << "";
  }
  file("big/b.exe");
  EXPECT_EQ(chooseAppIcon(big, {}), "");
  fs::remove(root / "big/a0000.txt");
  EXPECT_EQ(chooseAppIcon(big, {}), (root / "big/b.exe").string());
}

// Each DisplayIcon form is tested. Surrounding spaces, quotes and a trailing ",index" are
// stripped, and %GAMES% expands through getenv. An unknown variable, a file that is not an
// executable and a relative path give no hint. Duplicates are kept.
TEST_F(CatalogTest, InstalledHintsParseDisplayIcons) {
  std::string exe = file("Programs/Tool/tool.exe");
  file("Programs/Tool/readme.txt");
  const char* un = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
  struct Case {
    RegRoot root;
    const char* sub;
    std::string icon;
  } cases[] = {
      {RegRoot::kLocalMachine, "a", "  \"" + exe + "\",0  "},
      {RegRoot::kLocalMachine, "b", exe + ",3"},
      {RegRoot::kLocalMachine, "c", "%GAMES%/Programs/Tool/TOOL.exe"},
      {RegRoot::kLocalMachine, "d", "%NOPE%/Programs/Tool/tool.exe"},
      {RegRoot::kLocalMachine, "e", (root / "Programs/Tool/readme.txt").string()},
      {RegRoot::kLocalMachine, "f", "Programs/Tool/tool.exe"},
      {RegRoot::kCurrentUser, "g", "\"" + exe + "\""},
  };
  for (const auto& c : cases) {
    // setValue returns a falsy error on success.
    ASSERT_FALSE(reg.setValue(c.root, std::string(un) + "\\" + c.sub, "DisplayIcon",
                              RegValue::string(c.icon)));
  }
  // A value of another type is no text.
  ASSERT_FALSE(reg.setValue(RegRoot::kLocalMachine, std::string(un) + "\\h", "DisplayIcon",
                            RegValue::dword(1)));
  std::vector<std::string> got;
  for (const auto& h : installedApplicationHints(src)) got.push_back(h.exe);
  // The case-changed path exists only where names ignore case, so on this system it is no hint.
  EXPECT_EQ(got, (std::vector<std::string>{exe, exe, exe}));
}

// The protected browser is dropped, a path spelled with "./" counts as a duplicate of the same
// file, and a process without a path is skipped. A path without ".exe" is still listed. A failed
// snapshot gives an empty list.
TEST_F(CatalogTest, RunningProcessesSkipProtectedAndDuplicates) {
  std::string game = file("g/cs2.exe");
  procs.set({{1, "chrome.exe", file("b/chrome.exe")},
             {2, "cs2.exe", game},
             {3, "cs2.exe", root.string() + "/g/./cs2.exe"},
             {4, "secret.exe", ""},
             {5, "other", "/usr/bin/other"}});
  EXPECT_EQ(runningProcessPaths(src), (std::vector<std::string>{game, "/usr/bin/other"}));
  procs.failSnapshot(true);
  EXPECT_TRUE(runningProcessPaths(src).empty());
}

// One library reached twice must give one steam:10. Manifest 11's install folder climbs out of the
// library, so it is rejected. The empty library path is ignored.
TEST_F(CatalogTest, AddRuleMergesLaunchersAndDefaults) {
  // One Steam library listed as the Steam folder and again in libraryfolders.vdf.
  std::string steam = dir("Steam");
  file("Steam/steam.exe");
  file("Steam/steamapps/libraryfolders.vdf",
       "\"libraryfolders\" { \"0\" { \"path\" \"" + steam + "\" } \"1\" { \"path\" \"\" } }");
  file("Steam/steamapps/appmanifest_10.acf",
       "\"AppState\" { \"appid\" \"10\" \"name\" \"Ten\" \"installdir\" \"Ten\" }");
  file("Steam/steamapps/common/Ten/bin/ten.exe");
  file("Steam/steamapps/appmanifest_11.acf",
       "\"AppState\" { \"appid\" \"11\" \"name\" \"Out\" \"installdir\" \"..\\\\..\\\\..\" }");
  ASSERT_FALSE(reg.setValue(RegRoot::kCurrentUser, "Software\\Valve\\Steam", "SteamPath",
                            RegValue::string(steam)));
  // A launcher found only through its uninstall entry; an empty default folder is not used.
  dir("pf86/Battle.net");
  std::string bnet = file("Elsewhere/Battle.net/Battle.net.exe");
  ASSERT_FALSE(reg.setValue(RegRoot::kLocalMachine,
                            "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\bnet",
                            "DisplayIcon", RegValue::string(bnet)));
  // A user-added launcher executable nobody claims is accepted; a browser is not.
  std::string epicExe = file("Other/EpicGamesLauncher.exe");
  std::string browser = file("Other/firefox.exe");

  auto list = discoverAppCatalog({epicExe, browser, epicExe}, src);
  const appDefinition* ten = find(list, "steam:10");
  ASSERT_NE(ten, nullptr);
  // The root is the manifest's install folder, and the icon is found in a sub-folder of it.
  EXPECT_EQ(ten->Roots, (std::vector<std::string>{(root / "Steam/steamapps/common/Ten").string()}));
  EXPECT_EQ(ten->IconPath, (root / "Steam/steamapps/common/Ten/bin/ten.exe").string());
  EXPECT_TRUE(ten->Enabled);
  EXPECT_EQ(find(list, "steam:11"), nullptr);

  const appDefinition* st = find(list, "launcher:steam");
  ASSERT_NE(st, nullptr);
  // The Steam launcher entry comes with its built-in domain lists and starts disabled.
  EXPECT_FALSE(st->Enabled);
  EXPECT_EQ(st->DownloadDomains.size(), 1u);
  EXPECT_EQ(st->DNSDomains.size(), 3u);
  const appDefinition* bn = find(list, "launcher:battlenet");
  ASSERT_NE(bn, nullptr);
  // Battle.net's root is the folder of the executable named in its uninstall entry, not the empty
  // default folder under pf86.
  EXPECT_EQ(bn->Roots, (std::vector<std::string>{(root / "Elsewhere/Battle.net").string()}));
  EXPECT_EQ(bn->IconPath, bnet);
  EXPECT_EQ(find(list, "launcher:epic"), nullptr);

  const appDefinition* custom = find(list, pathID("custom", epicExe));
  ASSERT_NE(custom, nullptr);
  EXPECT_EQ(custom->Category, "other");
  EXPECT_EQ(custom->Name, "EpicGamesLauncher");
  // The Epic launcher path given twice yields one custom entry named after the file. No
  // launcher:epic entry is made from it.
  EXPECT_EQ(find(list, pathID("custom", browser)), nullptr);
  // Sorted by category, then name; each id once.
  std::vector<std::string> ids;
  for (const auto& d : list) ids.push_back(d.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"steam:10", "launcher:battlenet", "launcher:steam",
                                           pathID("custom", epicExe)}));
}

}  // namespace
}  // namespace kelvor::approuting
