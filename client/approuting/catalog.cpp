/*
 * Discovers the applications installed on this machine and turns each into an appDefinition for
 * the catalogue. discoverAppCatalog runs the sources in a fixed order: launcher libraries and
 * manifests, registry install keys, store folders on each drive, fixed app folders, launchers,
 * uninstall-entry hints, detected games and finally the user's own paths. All of them feed one
 * catalogBuilder, which keeps the first definition per id and merges later roots into it. Later
 * sources skip paths an earlier entry already covers, so the order decides which id owns a file.
 * Registry, processes, drives and environment come from catalogSources so they can be replaced,
 * and the result is sorted by category and then by name.
 */
#include "client/approuting/catalog.h"

#include <re2/re2.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "platform/drives.h"
#include "platform/file.h"
#include "platform/folders.h"
#include "platform/process_list.h"
#include "platform/registry.h"
#include "platform/security.h"

namespace kelvor::approuting {

namespace {

using platform::joinPath;
using platform::RegRoot;

// 2 << 20 bytes, that is 2 MiB; readSmall refuses larger manifests and library files.
constexpr size_t kMaxSmallFile = 2 << 20;
// Entries the icon walk may look at across the whole tree, with the root counted as one.
constexpr int kWalkLimit = 2500;
// Depth limit of the walk: a folder whose path below the root has this many pieces or more is not
// entered.
constexpr size_t kWalkMaxPieces = 8;

// One launcher: its executable names, plus the domain lists that are copied into its definition as
// DownloadDomains and DNSDomains.
struct launcherSpec {
  const char* id;
  const char* name;
  std::vector<std::string> exes;
  std::vector<std::string> downloadDomains;
  std::vector<std::string> dnsDomains;
};

// Each entry becomes one "launcher:" definition when any of its candidate folders holds one of its
// executables.
const std::vector<launcherSpec>& launchers() {
  static const std::vector<launcherSpec> table = {
      {"steam",
       "Steam",
       {"steam.exe", "steamwebhelper.exe", "steamservice.exe"},
       {"steamcontent.com"},
       {"steampowered.com", "steamcommunity.com", "steamstatic.com"}},
      {"battlenet",
       "Battle.net",
       {"Battle.net.exe", "Battle.net Launcher.exe", "Agent.exe"},
       {},
       {"battle.net", "blizzard.com"}},
      {"epic",
       "Epic Games",
       {"EpicGamesLauncher.exe", "EpicWebHelper.exe"},
       {"download1.epicgames.com", "download2.epicgames.com", "download3.epicgames.com",
        "download4.epicgames.com", "fastly-download.epicgames.com",
        "epicgames-download1.akamaized.net"},
       {"epicgames.com"}},
      {"riot",
       "Riot Client",
       {"RiotClientServices.exe", "RiotClientUx.exe", "RiotClientUxRender.exe"},
       {},
       {"riotgames.com", "leagueoflegends.com", "pvp.net"}},
      {"ea",
       "EA app",
       {"EADesktop.exe", "EALauncher.exe", "EABackgroundService.exe"},
       {},
       {"ea.com", "origin.com"}},
      {"ubisoft",
       "Ubisoft Connect",
       {"upc.exe", "UbisoftConnect.exe", "UplayWebCore.exe", "UplayService.exe"},
       {},
       {"ubisoft.com", "ubi.com"}},
      {"gog",
       "GOG Galaxy",
       {"GalaxyClient.exe", "GalaxyClient Helper.exe", "GalaxyCommunication.exe"},
       {},
       {"gog.com", "gog-statics.com"}},
  };
  return table;
}

const std::vector<std::string>& discordDomains() {
  static const std::vector<std::string> d = {
      "discord.com",    "discord.gg",        "discordapp.com",  "discord.media",
      "discordapp.net", "discordstatus.com", "discordsays.com", "discordcdn.com"};
  return d;
}

// Compiled once from the list on first use; after that the same RE2 object is shared by every
// caller.
const RE2& knownGamePattern() {
  static const RE2 re(exePattern(knownGameExecutables()));
  return re;
}

const RE2& nonGamePattern() {
  static const RE2 re(exePattern(nonGameExecutables()));
  return re;
}

// A match anywhere in s, not only across the whole string.
bool matchRe(const RE2& re, std::string_view s) {
  return RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), re);
}

std::string trimSpace(std::string_view s) {
  size_t a = 0;
  size_t b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

bool hasExe(std::string_view path) {
  std::string base = pathBase(path);
  return base.size() >= 4 && equalFold(std::string_view(base).substr(base.size() - 4), ".exe");
}

// Collapses each pair of backslashes into one, because the launcher's files write them escaped:
// "C:\\Games" becomes "C:\Games", and a single backslash stays as it is.
std::string undoubleBackslashes(std::string v) {
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    out.push_back(v[i]);
    if (v[i] == '\\' && i + 1 < v.size() && v[i + 1] == '\\') ++i;
  }
  return out;
}

// Sorted names of a folder's entries; empty when it cannot be listed.
std::vector<std::string> listDir(const std::string& dir) {
  auto names = platform::listFolder(dir);
  if (!names) return {};
  std::vector<std::string> out = std::move(*names);
  std::sort(out.begin(), out.end());
  return out;
}

// Case-insensitive prefix and suffix test. The length check keeps the two from overlapping, and an
// empty middle is allowed.
bool globMatch(std::string_view name, std::string_view prefix, std::string_view suffix) {
  return name.size() >= prefix.size() + suffix.size() &&
         equalFold(name.substr(0, prefix.size()), prefix) &&
         equalFold(name.substr(name.size() - suffix.size()), suffix);
}

// The add rule shared by every source.
class catalogBuilder {
 public:
  // Ignores a definition with neither roots nor executables. A later definition with a known id
  // only adds the roots not yet present, compared without case; its name, executables and other
  // fields are dropped.
  void add(appDefinition d) {
    if (d.Roots.empty() && d.Executables.empty()) return;
    if (auto at = index_.find(d.ID); at != index_.end()) {
      appDefinition& existing = list_[at->second];
      for (const auto& r : d.Roots) {
        bool known = std::any_of(existing.Roots.begin(), existing.Roots.end(),
                                 [&](const std::string& e) { return equalFold(e, r); });
        if (!known) existing.Roots.push_back(r);
      }
      return;
    }
    // New entries start enabled unless they are launchers.
    d.Enabled = d.Category != "launcher";
    // Without an icon, the first executable is used, or else a search of the first root; Roots
    // cannot be empty here, because the first check let the definition through.
    if (d.IconPath.empty()) {
      d.IconPath = !d.Executables.empty() ? d.Executables.front()
                                          : chooseAppIcon(d.Roots.front(), d.ProcessNames);
    }
    index_.emplace(d.ID, list_.size());
    list_.push_back(std::move(d));
  }
  const std::vector<appDefinition>& list() const { return list_; }
  // Moves the list out and clears the index, which leaves the builder empty.
  std::vector<appDefinition> take() {
    index_.clear();
    return std::move(list_);
  }

 private:
  std::vector<appDefinition> list_;
  std::unordered_map<std::string, size_t> index_;  // id -> position in list_
};

appDefinition makeDef(std::string id, std::string name, std::string category) {
  appDefinition d;
  d.ID = std::move(id);
  d.Name = std::move(name);
  d.Category = std::move(category);
  return d;
}

// Each appmanifest_*.acf file of a library becomes one game whose id is built from its appid. The
// install folder must stay inside the library's common folder, so an installdir such as "..\x" is
// refused.
void addSteamLibrary(catalogBuilder& out, const std::string& library) {
  std::string steamapps = joinPath(library, "steamapps");
  std::string common = joinPath(steamapps, "common");
  for (const auto& name : listDir(steamapps)) {
    if (!globMatch(name, "appmanifest_", ".acf")) continue;
    auto data = readSmall(joinPath(steamapps, name));
    if (!data) continue;
    std::string appid = vdfValue(*data, "appid");
    std::string title = vdfValue(*data, "name");
    std::string installdir = vdfValue(*data, "installdir");
    // A manifest with no appid or no install folder is skipped; a missing name only leaves the
    // display name empty.
    if (appid.empty() || installdir.empty()) continue;
    std::string folder = joinPath(common, installdir);
    if (!pathWithin(folder, common) || !safeAppRoot(folder)) continue;
    appDefinition d = makeDef("steam:" + appid, title, "game");
    d.Roots = {folder};
    out.add(std::move(d));
  }
}

// The install folder is itself a library, and further libraries come from the "path" entries of
// libraryfolders.vdf. A game found in two libraries merges into one entry through the builder's id
// rule.
void discoverSteamFolder(catalogBuilder& out, const std::string& steam) {
  if (steam.empty()) return;
  std::vector<std::string> libraries;
  if (safeAppRoot(steam)) libraries.push_back(steam);
  if (auto data = readSmall(joinPath(steam, "steamapps", "libraryfolders.vdf"))) {
    static const RE2 pathRe(R"re("path"\s*"([^"]+)")re");
    re2::StringPiece in(*data);
    std::string value;
    while (RE2::FindAndConsume(&in, pathRe, &value)) {
      std::string lib = undoubleBackslashes(value);
      if (safeAppRoot(lib)) libraries.push_back(lib);
    }
  }
  for (const auto& lib : libraries) addSteamLibrary(out, lib);
}

// The current user's registry value comes first; the machine-wide install path is read only when
// that is empty.
std::string steamFolder(const catalogSources& src) {
  std::string steam =
      regText(*src.registry, RegRoot::kCurrentUser, "Software\\Valve\\Steam", "SteamPath");
  if (steam.empty()) {
    steam = regText(*src.registry, RegRoot::kLocalMachine, "SOFTWARE\\WOW6432Node\\Valve\\Steam",
                    "InstallPath");
  }
  return steam;
}

// Finds a JSON member by name without regard to case; only text members count.
std::optional<std::string> memberText(const nlohmann::json& j, std::string_view key, bool& bad) {
  for (const auto& [k, v] : j.items()) {
    if (!equalFold(k, key)) continue;
    // The first member whose name equals key, ignoring case, decides: null reads as empty text,
    // and any other non-text value sets bad.
    if (v.is_null()) return std::string();
    if (!v.is_string()) {
      bad = true;
      return std::nullopt;
    }
    return v.get<std::string>();
  }
  // A missing member also reads as empty text.
  return std::string();
}

void discoverEpic(catalogBuilder& out, const catalogSources& src) {
  std::string dir = joinPath(joinPath(src.programData, "Epic"),
                             joinPath("EpicGamesLauncher", joinPath("Data", "Manifests")));
  for (const auto& name : listDir(dir)) {
    if (!globMatch(name, "", ".item")) continue;
    auto data = readSmall(joinPath(dir, name));
    if (!data) continue;
    // Parsed without exceptions; a manifest that is not a JSON object is skipped.
    nlohmann::json j = nlohmann::json::parse(*data, nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;
    bool bad = false;
    auto appName = memberText(j, "AppName", bad);
    auto display = memberText(j, "DisplayName", bad);
    auto location = memberText(j, "InstallLocation", bad);
    auto launch = memberText(j, "LaunchExecutable", bad);
    // The dereferences rely on bad being tested first, because only a non-text member leaves an
    // optional empty.
    if (bad || appName->empty() || launch->empty() || !safeAppRoot(*location)) continue;
    appDefinition d = makeDef("epic:" + *appName, *display, "game");
    d.Roots = {*location};
    std::string icon = joinPath(*location, *launch);
    // The launch executable becomes the icon only when its path stays inside the install folder;
    // otherwise the builder searches the root.
    if (pathWithin(icon, *location)) d.IconPath = cleanAppPath(icon);
    out.add(std::move(d));
  }
}

// Machine-wide install keys of two stores, with both registry views for the first. Each subkey is
// one game whose id is the subkey name, and a missing display name falls back to the folder's last
// part.
void discoverRegistryGames(catalogBuilder& out, const catalogSources& src) {
  for (const char* key : {"SOFTWARE\\GOG.com\\Games", "SOFTWARE\\WOW6432Node\\GOG.com\\Games"}) {
    for (const auto& sub : regChildren(*src.registry, RegRoot::kLocalMachine, key)) {
      std::string subKey = std::string(key) + "\\" + sub;
      std::string path = regText(*src.registry, RegRoot::kLocalMachine, subKey, "path");
      if (!safeAppRoot(path)) continue;
      std::string name = regText(*src.registry, RegRoot::kLocalMachine, subKey, "gameName");
      if (name.empty()) name = pathBase(path);
      appDefinition d = makeDef("gog:" + sub, name, "game");
      d.Roots = {path};
      out.add(std::move(d));
    }
  }
  const char* ubi = "SOFTWARE\\WOW6432Node\\Ubisoft\\Launcher\\Installs";
  for (const auto& sub : regChildren(*src.registry, RegRoot::kLocalMachine, ubi)) {
    std::string dir =
        regText(*src.registry, RegRoot::kLocalMachine, std::string(ubi) + "\\" + sub, "InstallDir");
    if (!safeAppRoot(dir)) continue;
    appDefinition d = makeDef("ubisoft:" + sub, pathBase(dir), "game");
    d.Roots = {dir};
    out.add(std::move(d));
  }
}

void discoverXbox(catalogBuilder& out, const catalogSources& src) {
  for (char letter = 'C'; letter <= 'Z'; ++letter) {
    std::string drive = src.driveRoot ? src.driveRoot(letter) : std::string();
    if (drive.empty()) continue;
    std::string games = joinPath(drive, "XboxGames");
    for (const auto& name : listDir(games)) {
      std::string entry = joinPath(games, name);
      auto st = platform::linkInfo(entry);
      if (!st || !st->directory) continue;
      std::string content = joinPath(entry, "Content");
      if (!existingFile(joinPath(content, "MicrosoftGame.config"))) continue;
      appDefinition d = makeDef(pathID("xbox", entry), name, "game");
      d.Roots = {content};
      out.add(std::move(d));
    }
  }
}

void discoverDiscord(catalogBuilder& out, const catalogSources& src) {
  struct variant {
    const char* folder;
    const char* exe;
    const char* name;
    const char* id;
  };
  static const variant variants[] = {
      {"Discord", "Discord.exe", "Discord", "discord"},
      {"DiscordPTB", "DiscordPTB.exe", "Discord PTB", "discord-ptb"},
      {"DiscordCanary", "DiscordCanary.exe", "Discord Canary", "discord-canary"},
  };
  // A variant counts only when its executable is found in or below its folder; the updater's name
  // is added so that processes with that name also match the app.
  for (const auto& v : variants) {
    std::string root = joinPath(src.localAppData, v.folder);
    std::string exe = chooseAppIcon(root, {v.exe});
    if (exe.empty()) continue;
    appDefinition d = makeDef(std::string("app:") + v.id, v.name, "other");
    d.Roots = {root};
    d.ProcessNames = {v.exe, "Update.exe"};
    d.IconPath = exe;
    d.DNSDomains = discordDomains();
    out.add(std::move(d));
  }
}

// The folders each launcher installs to by default; for the first launcher this is the folder read
// from the registry. Unknown ids get none.
std::vector<std::string> launcherDefaultRoots(const launcherSpec& l, const catalogSources& src,
                                              const std::string& steam) {
  std::string id = l.id;
  if (id == "steam") return {steam};
  if (id == "battlenet") {
    return {joinPath(src.programFilesX86, "Battle.net"),
            joinPath(src.programData, joinPath("Battle.net", "Agent"))};
  }
  if (id == "epic") {
    return {joinPath(src.programFilesX86, joinPath("Epic Games", "Launcher")),
            joinPath(src.programFiles, joinPath("Epic Games", "Launcher"))};
  }
  if (id == "riot") {
    std::string drive = src.driveRoot ? src.driveRoot('C') : std::string();
    return {joinPath(drive, joinPath("Riot Games", "Riot Client"))};
  }
  if (id == "ea") {
    return {joinPath(src.programFiles, "Electronic Arts/EA Desktop/EA Desktop")};
  }
  if (id == "ubisoft") return {joinPath(src.programFilesX86, "Ubisoft/Ubisoft Game Launcher")};
  if (id == "gog") return {joinPath(src.programFilesX86, "GOG Galaxy")};
  return {};
}

void discoverLaunchers(catalogBuilder& out, const catalogSources& src,
                       const std::vector<installedAppHint>& hints, const std::string& steam) {
  for (const auto& l : launchers()) {
    std::vector<std::string> candidates = launcherDefaultRoots(l, src, steam);
    // Any uninstall hint whose executable name is one of the launcher's adds that executable's
    // folder as another candidate.
    for (const auto& h : hints) {
      std::string base = pathBase(h.exe);
      if (std::any_of(l.exes.begin(), l.exes.end(),
                      [&](const std::string& e) { return equalFold(e, base); })) {
        candidates.push_back(platform::dirName(cleanAppPath(h.exe)));
      }
    }
    std::vector<std::string> retained;
    // A candidate is kept when it passes safeAppRoot, is not another spelling of a folder already
    // kept, and holds one of the launcher's executables at or below it.
    for (const auto& root : candidates) {
      if (!safeAppRoot(root)) continue;
      bool seen = std::any_of(retained.begin(), retained.end(), [&](const std::string& r) {
        return canonicalPath(r) == canonicalPath(root);
      });
      if (seen || chooseAppIcon(root, l.exes).empty()) continue;
      retained.push_back(root);
    }
    // A launcher with no kept folder is left out; otherwise one definition carries every kept
    // folder.
    if (retained.empty()) continue;
    appDefinition d = makeDef(std::string("launcher:") + l.id, l.name, "launcher");
    d.Roots = retained;
    d.ProcessNames = l.exes;
    d.DownloadDomains = l.downloadDomains;
    d.DNSDomains = l.dnsDomains;
    out.add(std::move(d));
  }
}

// Uses the default install path unless an uninstall hint names this executable; with several such
// hints the last one wins. The app is defined by its executable alone.
void discoverBrindle(catalogBuilder& out, const catalogSources& src,
                     const std::vector<installedAppHint>& hints) {
  std::string exe = joinPath(src.localAppData, "Programs/Brindle/Brindle.exe");
  for (const auto& h : hints) {
    if (equalFold(pathBase(h.exe), "Brindle.exe")) exe = h.exe;
  }
  if (!existingFile(exe)) return;
  appDefinition d = makeDef("app:brindle", "Brindle", "other");
  d.Executables = {exe};
  out.add(std::move(d));
}

// Candidates come from the system's game configuration store, then from running processes and
// uninstall hints whose paths match the known-game names.
void discoverDetected(catalogBuilder& out, const catalogSources& src,
                      const std::vector<installedAppHint>& hints) {
  std::vector<std::string> candidates;
  const char* store = "System\\GameConfigStore\\Children";
  for (const auto& sub : regChildren(*src.registry, RegRoot::kCurrentUser, store)) {
    candidates.push_back(regText(*src.registry, RegRoot::kCurrentUser,
                                 std::string(store) + "\\" + sub, "MatchedExeFullPath"));
  }
  for (const auto& p : runningProcessPaths(src)) {
    if (matchRe(knownGamePattern(), p)) candidates.push_back(p);
  }
  for (const auto& h : hints) {
    if (matchRe(knownGamePattern(), h.exe)) candidates.push_back(h.exe);
  }
  // A candidate is dropped when it is missing, protected, matches a non-game name or is already
  // covered by an entry found so far, so launchers and earlier games are not listed twice.
  for (const auto& path : candidates) {
    if (!existingFile(path) || isProtectedApp(path) || matchRe(nonGamePattern(), path) ||
        appForPath(out.list(), path)) {
      continue;
    }
    appDefinition d = makeDef(pathID("game", path), appName(pathBase(path)), "game");
    d.Executables = {path};
    out.add(std::move(d));
  }
}

// User paths come last, so a path an earlier entry covers adds nothing, and AddApp returns that
// entry's id instead.
void addUserPaths(catalogBuilder& out, const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    if (!existingFile(path) || isProtectedApp(path) || appForPath(out.list(), path)) continue;
    appDefinition d = makeDef(pathID("custom", path), appName(pathBase(path)), "other");
    d.Executables = {path};
    out.add(std::move(d));
  }
}

// Replaces each %NAME% with its value from src.getenv, left to right: with ProgramFiles set to
// C:\PF, "%ProgramFiles%\a.exe" becomes "C:\PF\a.exe". Text after an unclosed mark is copied
// unchanged.
std::string expandEnv(const std::string& s, const catalogSources& src) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t open = s.find('%', i);
    if (open == std::string::npos) break;
    size_t close = s.find('%', open + 1);
    if (close == std::string::npos) break;
    std::string name = s.substr(open + 1, close - open - 1);
    std::string value = src.getenv && !name.empty() ? src.getenv(name) : std::string();
    out.append(s, i, open - i);
    if (value.empty()) {
      // An unknown variable stays as written; its closing mark may open the next one.
      out.append(s, open, close - open);
      // With NOPE unset, "%NOPE%\a.exe" copies "%NOPE" and resumes at the second mark. It finds no
      // closing mark after it, so the result is "%NOPE%\a.exe".
      i = close;
      continue;
    }
    out.append(value);
    i = close + 1;
  }
  out.append(s, std::min(i, s.size()), std::string::npos);
  return out;
}

}  // namespace

const std::vector<std::string>& knownGameExecutables() {
  static const std::vector<std::string> names = {
      "dota2.exe",
      "cs2.exe",
      "csgo.exe",
      "wow.exe",
      "wowclassic.exe",
      "overwatch.exe",
      "diablo iv.exe",
      "diabloiii.exe",
      "hearthstone.exe",
      "sc2_x64.exe",
      "valorant-win64-shipping.exe",
      "league of legends.exe",
      "rocketleague.exe",
      "fortniteclient-win64-shipping.exe",
      "tslgame.exe",
      "r5apex.exe",
      "r5apex_dx12.exe",
      "helldivers2.exe",
      "eldenring.exe",
      "warframe.x64.exe",
      "aces.exe",
      "genshinimpact.exe",
      "starrail.exe",
      "zenlesszonezero.exe",
      "cod.exe",
      "rainbowsix.exe",
      "rainbowsix_vulkan.exe",
      "destiny2.exe",
      "gta5.exe",
      "gta5_enhanced.exe",
      "fivem.exe",
      "rustclient.exe",
      "deadbydaylight-win64-shipping.exe",
      "pathofexile_x64.exe",
      "pathofexile.exe",
      "pathofexile2.exe",
      "ffxiv_dx11.exe",
      "discord.exe",
      "discordptb.exe",
      "discordcanary.exe",
  };
  return names;
}

const std::vector<std::string>& nonGameExecutables() {
  // Combines the protected names with the launchers' main executables, so paths matching any of
  // them are not taken as detected games.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n = protectedAppNames();
    for (const char* extra :
         {"steamwebhelper.exe", "steam.exe", "epicgameslauncher.exe", "battle.net.exe",
          "riotclientservices.exe", "upc.exe", "eadesktop.exe"}) {
      n.push_back(extra);
    }
    return n;
  }();
  return names;
}

// Sources for the live machine: the real registry, process list, environment, drive roots and
// standard folders.
catalogSources defaultCatalogSources() {
  catalogSources s;
  s.registry = &platform::systemRegistry();
  s.processes = &platform::systemProcessList();
  s.getenv = [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return v ? std::string(v) : std::string();
  };
  s.driveRoot = platform::driveRoot;
  s.localAppData = platform::localAppDataDir();
  s.programData = platform::programDataDir();
  s.programFiles = platform::programFilesDir();
  s.programFilesX86 = platform::programFilesX86Dir();
  // A native Steam keeps the same library format under the user's data folder.
  if (!s.localAppData.empty()) s.nativeSteamFolders.push_back(joinPath(s.localAppData, "Steam"));
  return s;
}

// Only a regular file no larger than the limit is read; a missing, irregular, unreadable or
// oversized file gives nullopt.
std::optional<std::string> readSmall(const std::string& path) {
  auto st = platform::fileInfo(path);
  if (!st || !st->regular || st->size > kMaxSmallFile) {
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // The buffer starts one byte past the size seen, so the usual file is read in one go without
  // zeroing the whole limit; a file that grew since the check is read on, up to one byte past
  // the limit, and then refused.
  std::string data;
  // A 100-byte file gets room for 101 bytes; the read returns 100, fewer than room, so the data is
  // returned after one read.
  size_t room = static_cast<size_t>(st->size) + 1;
  while (true) {
    size_t have = data.size();
    data.resize(room);
    in.read(data.data() + have, static_cast<std::streamsize>(room - have));
    if (in.bad()) return std::nullopt;
    data.resize(have + static_cast<size_t>(in.gcount()));
    if (data.size() > kMaxSmallFile) return std::nullopt;
    if (data.size() < room) return data;
    // A read that filled the buffer means the file has grown: room doubles, capped at one past the
    // limit, and reading goes on.
    room = std::min(kMaxSmallFile + 1, room * 2);
  }
}

// Returns the first value written as "key" "value" in the text, with the key matched without case;
// the result is empty when the key is absent.
std::string vdfValue(std::string_view data, std::string_view key) {
  auto build = [&] {
    return std::make_unique<RE2>(
        "(?i)\"" + RE2::QuoteMeta(re2::StringPiece(key.data(), key.size())) + "\"\\s*\"([^\"]*)\"");
  };
  // Every manifest asks for the same few keys: their expressions are compiled once. Other keys
  // are compiled per call, so the table stays small whatever callers ask for.
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<RE2>, std::less<>> compiled;  // guarded by mu
  const RE2* re = nullptr;
  std::unique_ptr<RE2> own;
  {
    std::lock_guard lock(mu);
    auto it = compiled.find(key);
    // At most 16 keys are cached; a seventeenth distinct key is compiled for this call alone and
    // freed when the call returns.
    if (it == compiled.end() && compiled.size() < 16) {
      it = compiled.emplace(std::string(key), build()).first;
    }
    if (it != compiled.end()) re = it->second.get();
  }
  if (!re) {
    own = build();
    re = own.get();
  }
  std::string value;
  if (!RE2::PartialMatch(re2::StringPiece(data.data(), data.size()), *re, &value)) return {};
  return undoubleBackslashes(value);
}

// Returns the text of a string or expandable-string value; a missing value or any other type gives
// empty text.
std::string regText(platform::Registry& reg, platform::RegRoot root, std::string_view key,
                    std::string_view name) {
  auto v = reg.value(root, key, name);
  if (!v.ok()) return {};
  if (v->type != platform::RegType::kString && v->type != platform::RegType::kExpandString) {
    return {};
  }
  return v->text;
}

// Subkey names, or none when the call fails.
std::vector<std::string> regChildren(platform::Registry& reg, platform::RegRoot root,
                                     std::string_view key) {
  auto kids = reg.subKeys(root, key);
  return kids.ok() ? *kids : std::vector<std::string>{};
}

// Gives a display name for a few known executables, matched on the lowercased name. Otherwise it
// returns the file name without its last extension: "MyGame.exe" gives "MyGame", and a name
// without a dot is kept whole.
std::string appName(std::string_view fileName) {
  static const std::vector<std::pair<std::string, std::string>> names = {
      {"dota2.exe", "Dota 2"},
      {"cs2.exe", "Counter-Strike 2"},
      {"wow.exe", "World of Warcraft"},
      {"wowclassic.exe", "WoW Classic"},
      {"discord.exe", "Discord"},
      {"discordptb.exe", "Discord PTB"},
      {"discordcanary.exe", "Discord Canary"},
      {"valorant-win64-shipping.exe", "Valorant"},
      {"league of legends.exe", "League of Legends"},
      {"rocketleague.exe", "Rocket League"},
      {"fortniteclient-win64-shipping.exe", "Fortnite"},
      {"r5apex.exe", "Apex Legends"},
  };
  std::string lower = lowerASCII(fileName);
  for (const auto& [file, name] : names) {
    if (file == lower) return name;
  }
  size_t dot = fileName.rfind('.');
  return std::string(dot == std::string_view::npos ? fileName : fileName.substr(0, dot));
}

// Collects the executables named by the DisplayIcon of each uninstall entry, for both the current
// user and the machine and both registry views.
std::vector<installedAppHint> installedApplicationHints(const catalogSources& src) {
  std::vector<installedAppHint> hints;
  for (RegRoot root : {RegRoot::kCurrentUser, RegRoot::kLocalMachine}) {
    for (const char* key :
         {"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
          "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall"}) {
      for (const auto& sub : regChildren(*src.registry, root, key)) {
        std::string icon =
            trimSpace(regText(*src.registry, root, std::string(key) + "\\" + sub, "DisplayIcon"));
        // A quoted value keeps what is inside the quotes; otherwise an icon index after the last
        // comma is cut, so "C:\App\app.exe,0" becomes "C:\App\app.exe". An opening quote with no
        // closing one leaves the value as it is.
        if (!icon.empty() && icon.front() == '"') {
          size_t close = icon.find('"', 1);
          if (close != std::string::npos) icon = icon.substr(1, close - 1);
        } else if (size_t comma = icon.rfind(','); comma != std::string::npos) {
          icon.resize(comma);
        }
        icon = expandEnv(icon, src);
        // A hint is kept only when, after expansion, it is absolute, ends in .exe and exists on
        // disk.
        if (isAbsolutePath(icon) && hasExe(icon) && existingFile(icon)) {
          hints.push_back(installedAppHint{icon});
        }
      }
    }
  }
  return hints;
}

// Lists image paths of running processes; protected ones are skipped by name before their path is
// asked for, and a process whose path cannot be read is left out. Paths that are equal after
// canonicalPath are listed once, in the spelling seen first.
std::vector<std::string> runningProcessPaths(const catalogSources& src) {
  std::vector<std::string> out;
  if (!src.processes) return out;
  auto snap = src.processes->snapshot();
  if (!snap.ok()) return out;
  std::vector<std::string> seen;
  for (const auto& p : *snap) {
    if (isProtectedApp(p.exeName)) continue;
    auto path = src.processes->imagePath(p.pid);
    if (!path.ok() || path->empty()) continue;
    std::string key = canonicalPath(*path);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(std::move(key));
    out.push_back(*path);
  }
  return out;
}

std::vector<std::string> runningProcessPaths() {
  return runningProcessPaths(defaultCatalogSources());
}

namespace {

// Depth-first search below root for the executable to use as the app's icon. With names given,
// best is the earliest of names seen so far, and finding names[0] ends the walk. With no names,
// the first executable found is kept until one matching a known game's name replaces it and ends
// the walk.
struct iconWalk {
  std::string root;
  const std::vector<std::string>* names;
  int visited = 0;
  bool done = false;
  std::string best;
  size_t bestPos = SIZE_MAX;

  // Counts path components below the root: with root C:\G, the path C:\G\a\b leaves \a\b, which
  // has two separators, plus one gives 3.
  size_t pieces(const std::string& path) const {
    std::string rel = path.substr(std::min(root.size(), path.size()));
    return static_cast<size_t>(std::count_if(rel.begin(), rel.end(),
                                             [](char c) { return c == '/' || c == '\\'; })) +
           1;
  }

  // Returns false when the walk must stop.
  bool visitFile(const std::string& path, const std::string& name) {
    if (!hasExe(name) || isProtectedApp(path)) return true;
    if (!names->empty()) {
      // i < bestPos only looks for names listed before the current best, so a later-listed name
      // never replaces a better one.
      for (size_t i = 0; i < names->size() && i < bestPos; ++i) {
        if (!equalFold((*names)[i], name)) continue;
        best = path;
        bestPos = i;
        return i != 0;
      }
      return true;
    }
    if (best.empty()) best = path;
    if (matchRe(knownGamePattern(), name)) {
      best = path;
      return false;
    }
    return true;
  }

  void walkDir(const std::string& dir) {
    for (const auto& name : listDir(dir)) {
      // done stops every level of the recursion, not only the current folder.
      if (done) return;
      // Each entry counts, folders as well as files; past the limit the walk stops and keeps the
      // best found so far.
      if (++visited > kWalkLimit) {
        done = true;
        return;
      }
      std::string path = joinPath(dir, name);
      auto lst = platform::linkInfo(path);
      if (!lst) continue;
      if (lst->symlink) {
        // Links are never followed: a link to a folder is skipped, a link to a file is judged
        // by its own name.
        auto st = platform::fileInfo(path);
        if (!st || !st->regular) continue;
        if (!visitFile(path, name)) done = true;
        continue;
      }
      if (lst->directory) {
        // Skips folders of protected apps (each folder is tested as though it held an executable),
        // folders named steamapps or node_modules, and any folder 8 or more pieces below the root.
        if (isProtectedApp(path + "\\x.exe") || equalFold(name, "steamapps") ||
            equalFold(name, "node_modules") || pieces(path) >= kWalkMaxPieces) {
          continue;
        }
        walkDir(path);
        continue;
      }
      if (lst->regular && !visitFile(path, name)) done = true;
    }
  }
};

}  // namespace

// Returns the first of names found directly in root, in the order given, or else the walk's best.
// The result is empty for an empty or missing root or one that is not a folder. A link at the root
// itself is followed, but links below it are not.
std::string chooseAppIcon(const std::string& root, const std::vector<std::string>& names) {
  if (root.empty()) return {};
  for (const auto& name : names) {
    std::string p = joinPath(root, name);
    if (existingFile(p)) return p;
  }
  auto st = platform::linkInfo(root);
  if (!st) return {};
  if (st->symlink) st = platform::fileInfo(root);
  if (!st || !st->directory) return {};
  iconWalk w{root, &names};
  // The root counts as the first visited entry, so the walk looks at no more than 2499 further
  // entries.
  w.visited = 1;  // the root itself
  w.walkDir(root);
  return w.best;
}

std::vector<appDefinition> discoverAppCatalog(const std::vector<std::string>& extraPaths) {
  return discoverAppCatalog(extraPaths, defaultCatalogSources());
}

// Source order matters: the builder keeps the first definition per id, and detected and user paths
// skip files that an earlier entry covers.
std::vector<appDefinition> discoverAppCatalog(const std::vector<std::string>& extraPaths,
                                              const catalogSources& given) {
  catalogSources src = given;
  if (!src.registry) src.registry = &platform::systemRegistry();
  catalogBuilder out;
  std::string steam = steamFolder(src);
  discoverSteamFolder(out, steam);
  // Each extra launcher folder is scanned unless it is the same folder as the registry one, so
  // those libraries are not read twice.
  for (const auto& native : src.nativeSteamFolders) {
    if (canonicalPath(native) != canonicalPath(steam)) discoverSteamFolder(out, native);
  }
  discoverEpic(out, src);
  discoverRegistryGames(out, src);
  discoverXbox(out, src);
  discoverDiscord(out, src);
  std::vector<installedAppHint> hints = installedApplicationHints(src);
  discoverLaunchers(out, src, hints, steam);
  discoverBrindle(out, src, hints);
  discoverDetected(out, src, hints);
  addUserPaths(out, extraPaths);

  std::vector<appDefinition> list = out.take();
  // Sorts by category, then by lowercased name, so "game" comes before "launcher" and "launcher"
  // before "other"; because the sort is stable, equal names keep their discovery order.
  std::stable_sort(list.begin(), list.end(), [](const appDefinition& a, const appDefinition& b) {
    if (a.Category != b.Category) return a.Category < b.Category;
    return lowerASCII(a.Name) < lowerASCII(b.Name);
  });
  return list;
}

}  // namespace kelvor::approuting
