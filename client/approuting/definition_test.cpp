/*
 * Table-driven tests that pin down the path helpers, the app-matching rules and the JSON encoding
 * declared in definition.h. The path cases fix how cleaning, lower-casing and containment
 * interact. The matching test checks that matches() and the regular expressions from patterns(),
 * run through RE2, claim the same paths. appForPath is checked for its precedence of exact
 * executables over game, "other" and launcher folders. Only the SafeAppRoot test touches the file
 * system, through a temporary directory it removes at the end.
 */
#include "client/approuting/definition.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "internal/base/json.h"

namespace kelvor::approuting {
namespace {

// Each row gives an input, its cleaned form and its canonical key. Drive-letter rows keep
// backslashes, while rooted rows get slashes in the clean form but backslashes in the key. A ".."
// above the root stays at the root, a relative path keeps a leading "..", and an empty path cleans
// to ".".
TEST(PathTest, CleanCanonicalWithin) {
  struct Case {
    const char* in;
    const char* clean;
    const char* canonical;
  } cases[] = {
      {"C:\\Games\\.\\X\\..\\Y\\", "C:\\Games\\Y", "c:\\games\\y"},
      {"c:/games//y", "c:\\games\\y", "c:\\games\\y"},
      {"/home/u/./Steam/../Steam/", "/home/u/Steam", "\\home\\u\\steam"},
      {"/..", "/", "\\"},
      {"a/../../b", "../b", "..\\b"},
      {"", ".", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanAppPath(c.in), c.clean);
    EXPECT_EQ(canonicalPath(c.in), c.canonical);
  }
  // Containment ignores letter case and a trailing separator on the root. A path equal to the root
  // is not within it, nor is a sibling sharing its prefix (Xtra beside X) or a path that climbs
  // out with "..".
  EXPECT_TRUE(pathWithin("C:\\Games\\X\\a.exe", "c:\\games\\x\\"));
  EXPECT_FALSE(pathWithin("C:\\Games\\X", "C:\\Games\\X"));
  EXPECT_FALSE(pathWithin("C:\\Games\\Xtra\\a.exe", "C:\\Games\\X"));
  EXPECT_FALSE(pathWithin("C:\\Games\\X\\..\\..\\a.exe", "C:\\Games\\X"));
  // The ID hashes the canonical key, so separator style, doubled separators, "." and letter case
  // leave it unchanged, while a different kind prefix changes it.
  EXPECT_EQ(pathID("game", "C:\\Games\\X\\Game.exe"), pathID("game", "c:/games//x/./GAME.EXE"));
  EXPECT_TRUE(RE2::FullMatch(pathID("game", "/x"), "game:[0-9a-f]{24}"));
  EXPECT_NE(pathID("game", "/x"), pathID("custom", "/x"));
}

// A real temporary directory is needed because the check requires the folder to exist. Bare
// drives, the filesystem root, relative paths, a regular file and a missing entry are refused; the
// directory is accepted with or without a trailing slash.
TEST(PathTest, SafeAppRoot) {
  char tmpl[] = "/tmp/kelvor-defs-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::ofstream(dir + "/file") << "x";
  struct Case {
    std::string path;
    bool safe;
  } cases[] = {{"C:\\", false},   {"D:", false},          {"/", false},
               {"Games", false},  {"./x", false},         {dir, true},
               {dir + "/", true}, {dir + "/file", false}, {dir + "/missing", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(safeAppRoot(c.path), c.safe);
  }
  std::filesystem::remove_all(dir);
}

TEST(PatternTest, ExePatternAndProtected) {
  // Names are escaped and joined as alternatives anchored at the end, preceded by either the start
  // of the path or a separator.
  EXPECT_EQ(exePattern({"a.exe", "b(1)+.exe"}), R"((?i)(?:^|[\\/])(?:a\.exe|b\(1\)\+\.exe)$)");
  // Protection goes by the exact last name or a redistributable folder anywhere in the path. A
  // name that merely contains a protected name, a folder that only starts with "redist", or an
  // added suffix is not protected.
  struct Case {
    const char* path;
    bool prot;
  } cases[] = {
      {"C:\\Steam\\steamapps\\common\\Game\\_CommonRedist\\setup.exe", true},
      {"C:\\Program Files\\Google\\Chrome.EXE", true},
      {"/opt/x/DirectX/dxsetup.exe", true},
      {"telegram.exe", true},
      {"C:\\Games\\notchrome.exe", false},
      {"C:\\Games\\redistx\\game.exe", false},
      {"C:\\Games\\chrome.exe.bak", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(isProtectedApp(c.path), c.prot);
  }
}

// Builds a definition whose Name copies the ID, with Enabled and Downloads left false, so tests
// start from a minimal record.
appDefinition def(std::string id, std::string cat, std::vector<std::string> exes,
                  std::vector<std::string> roots, std::vector<std::string> names = {}) {
  appDefinition d;
  d.ID = std::move(id);
  d.Name = d.ID;
  d.Category = std::move(cat);
  d.Executables = std::move(exes);
  d.Roots = std::move(roots);
  d.ProcessNames = std::move(names);
  return d;
}

TEST(MatchTest, MatchesAndPatternsAgree) {
  // anyExe has no process names, so any .exe below its root counts. named limits its root to the
  // listed names at any depth. unix checks a slash-form root.
  appDefinition anyExe = def("a", "game", {"C:\\Tools\\One.exe"}, {"C:\\Root\\"});
  appDefinition named = def("b", "launcher", {}, {"C:\\L"}, {"Steam.exe", "helper (x).exe"});
  appDefinition unix = def("c", "other", {}, {"/opt/games/"});
  struct Case {
    const appDefinition* d;
    const char* path;
    bool want;
  } cases[] = {
      {&anyExe, "C:\\Root\\bin\\game.EXE", true},
      {&anyExe, "c:/root/deep/er/x.exe", true},
      {&anyExe, "C:\\Root\\readme.txt", false},
      {&anyExe, "C:\\Root", false},
      {&anyExe, "C:\\Rootx\\a.exe", false},
      {&anyExe, "c:\\tools\\one.exe", true},
      {&anyExe, "C:\\Tools\\Two.exe", false},
      {&anyExe, "C:\\Root\\_CommonRedist\\vc.exe", false},
      {&anyExe, "C:\\Root\\chrome.exe", false},
      {&anyExe, "", false},
      {&anyExe, "Root\\a.exe", false},
      {&named, "C:\\L\\a\\b\\c\\steam.exe", true},
      {&named, "C:\\L\\helper (x).exe", true},
      {&named, "C:\\L\\other.exe", false},
      {&unix, "/opt/games/x/run.exe", true},
      {&unix, "/opt/gamesx/run.exe", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.d->matches(c.path), c.want);
    // The engine's expressions claim the same cleaned paths (protected ones it never sees).
    if (isProtectedApp(c.path) || !isAbsolutePath(c.path)) continue;
    // Only absolute, unprotected paths reach this comparison. Each is cleaned first and counts as
    // claimed when any one expression fully matches it.
    bool any = false;
    for (const auto& p : c.d->patterns()) {
      RE2 re(p);
      ASSERT_TRUE(re.ok()) << p;
      any = any || RE2::FullMatch(cleanAppPath(c.path), re);
    }
    EXPECT_EQ(any, c.want);
  }
  // Executables come first, then roots. The root's trailing backslash is dropped and its letter
  // case kept, with (?i) making the match case-insensitive.
  EXPECT_EQ(anyExe.patterns(), (std::vector<std::string>{R"((?i)^C:\\Tools\\One\.exe$)",
                                                         R"((?i)^C:\\Root\\.+\.exe$)"}));
  // With process names, the root expression allows any number of folder levels before one of the
  // escaped names.
  EXPECT_EQ(named.patterns(),
            (std::vector<std::string>{
                R"((?i)^C:\\L\\(?:[^\\/]+[\\/])*(?:Steam\.exe|helper \(x\)\.exe)$)"}));
  // A definition with neither executables nor roots yields no expressions.
  EXPECT_TRUE(def("e", "game", {}, {}).patterns().empty());
}

TEST(MatchTest, AppForPathPrefersExactThenGameFolders) {
  // The roots nest: the launcher folder holds the "other" folder, which holds the game folder, so
  // every folder match below G is contested by three apps.
  std::vector<appDefinition> defs = {
      def("launcher:steam", "launcher", {}, {"C:\\Steam"}),
      def("app:x", "other", {}, {"C:\\Steam\\steamapps"}),
      def("steam:1", "game", {}, {"C:\\Steam\\steamapps\\common\\G"}),
      def("custom", "other", {"C:\\Steam\\steamapps\\common\\G\\tool.exe"}, {}),
  };
  // Expected winners are the game folder over the enclosing "other" and launcher folders, and the
  // exact executable (matched regardless of case) over the game folder. An unclaimed path gets
  // nothing, and so does a protected browser name even inside a game root.
  struct Case {
    const char* path;
    const char* id;
  } cases[] = {
      {"C:\\Steam\\steamapps\\common\\G\\bin\\g.exe", "steam:1"},
      {"C:\\Steam\\steamapps\\common\\G\\TOOL.exe", "custom"},
      {"C:\\Steam\\steamapps\\other.exe", "app:x"},
      {"C:\\Steam\\steam.exe", "launcher:steam"},
      {"C:\\Elsewhere\\a.exe", nullptr},
      {"C:\\Steam\\steamapps\\common\\G\\firefox.exe", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const appDefinition* got = appForPath(defs, c.path);
    if (!c.id) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got->ID, c.id);
    }
  }
}

TEST(JsonTest, RecordKeysAndSameDefinition) {
  appDefinition d = def("steam:10", "game", {}, {"C:\\G", "D:\\G"});
  d.Enabled = true;
  // Empty fields are left out of the encoding, while both booleans are always written.
  EXPECT_EQ(marshal(toJson(d)),
            R"({"id":"steam:10","name":"steam:10","category":"game","roots":["C:\\G","D:\\G"],)"
            R"("enabled":true,"downloads":false})");
  auto back = appDefinitionFromJson(toJson(d));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, d);
  // A field of the wrong JSON type makes decoding fail.
  EXPECT_FALSE(appDefinitionFromJson(Json::parse(R"({"roots": "x"})")).ok());

  // sameDefinition ignores Enabled, Downloads and IconPath, but reordering the roots counts as a
  // difference.
  appDefinition other = d;
  other.Enabled = false;
  other.Downloads = true;
  other.IconPath = "C:\\G\\g.exe";
  EXPECT_TRUE(sameDefinition(d, other));
  other.Roots = {"D:\\G", "C:\\G"};
  EXPECT_FALSE(sameDefinition(d, other));

  gamePolicy p;
  // An empty policy encodes both of its lists as null.
  EXPECT_EQ(marshal(toJson(p)), R"({"libraries":null,"executables":null})");
  p.Apps = {d};
  auto pb = gamePolicyFromJson(toJson(p));
  ASSERT_TRUE(pb.ok());
  EXPECT_EQ(pb->Apps, p.Apps);
  EXPECT_EQ(selector(d), "app:steam:10");
  EXPECT_EQ(downloadSelector(d), "download:steam:10");
}

}  // namespace
}  // namespace kelvor::approuting
