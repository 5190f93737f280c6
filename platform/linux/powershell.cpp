#include "platform/powershell.h"

#include <net/if.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/command.h"
#include "platform/fileio.h"
#include "platform/folders.h"

namespace kelvor::platform {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kRemoveLine =
    "Get-DnsClientNrptRule | Where-Object { $_.Comment -eq 'Kelvor' } | ForEach-Object { "
    "Remove-DnsClientNrptRule -Name $_.Name -Force }";
constexpr const char* kClearLine = "Clear-DnsClientCache";
constexpr const char* kAdapter = "Kelvor";
constexpr off_t kMaxRulesFile = 4 << 20;

struct nrptRule {
  std::vector<std::string> namespaces;
  std::vector<std::string> servers;
  std::string comment;
};

std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> lines;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find('\n', i);
    if (j == std::string::npos) j = s.size();
    lines.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return lines;
}

std::vector<std::string> quotedList(const std::string& s) {
  std::vector<std::string> out;
  static const RE2 item("'([^']*)'");
  re2::StringPiece in(s);
  std::string v;
  while (RE2::FindAndConsume(&in, item, &v)) out.push_back(v);
  return out;
}

// Only the forms Kelvor builds: domains of letters, digits, dots and hyphens, IPv4 name servers
// and a plain comment. Anything else is refused before it touches the rule set.
bool parseScript(const std::string& script, std::optional<nrptRule>& add) {
  auto lines = splitLines(script);
  if (script.empty() || script.back() != '\n') return false;
  if (lines.size() == 2 && lines[0] == kRemoveLine && lines[1] == kClearLine) return true;
  if (lines.size() != 3 || lines[0] != kRemoveLine || lines[2] != kClearLine) return false;
  static const RE2 addRe(
      R"(Add-DnsClientNrptRule -Namespace @\(((?:'[a-z0-9.-]+',)*'[a-z0-9.-]+')\) )"
      R"(-NameServers @\(((?:'[0-9.]+',)*'[0-9.]+')\) -Comment '([A-Za-z0-9 ]+)' \| Out-Null)");
  std::string ns;
  std::string servers;
  std::string comment;
  if (!RE2::FullMatch(lines[1], addRe, &ns, &servers, &comment)) return false;
  add = nrptRule{quotedList(ns), quotedList(servers), comment};
  return true;
}

Result<Json> loadRules(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Json::array();
  if (!S_ISREG(st.st_mode) || st.st_size > kMaxRulesFile) {
    return Error::format("%s is not a rules file", path.c_str());
  }
  auto data = readWholeFile(path);
  if (!data.ok()) return data.error();
  Json j = Json::parse(*data, nullptr, false);
  // A damaged rule set is moved aside for a person to look at, and the executor starts again
  // from an empty set: that costs Kelvor's own rule once, instead of refusing every later
  // removal (and with it every connect).
  if (j.is_discarded() || !j.is_array()) {
    if (::rename(path.c_str(), (path + ".damaged").c_str()) != 0) {
      return Error::format("%s is damaged", path.c_str());
    }
    return Json::array();
  }
  return j;
}

bool isKelvorRule(const Json& r) {
  if (!r.is_object() || !r.contains("comment") || !r["comment"].is_string()) return false;
  std::string c = r["comment"].get<std::string>();
  // The cmdlets compare with -eq, which ignores letter case.
  if (c.size() != 6) return false;
  for (size_t i = 0; i < c.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(c[i])) != "kelvor"[i]) return false;
  }
  return true;
}

// Runs a system tool by its name, from the system's own folders only: this runs as root, and
// root's PATH is not ours to trust.
ProgramOutput runProgram(std::vector<std::string> argv) {
  std::string tool = findSystemTool(argv[0]);
  if (tool.empty()) return {"", Error::format("exec %s: not found", argv[0].c_str())};
  argv[0] = tool;
  auto ran = runCommand(argv);
  if (!ran) return {"", ran.error()};
  ProgramOutput out;
  out.output = std::move(ran->output);
  if (ran->exitCode != 0) out.err = Error::format("exit status %d", ran->exitCode);
  return out;
}

// Mirrors Kelvor's rule into systemd-resolved: the adapter's DNS server becomes the rule's
// server and its routing-only domains the rule's namespaces. Skipped where resolved does not
// run or the adapter is absent.
ProgramOutput mirrorToResolved(const std::optional<nrptRule>& rule) {
  struct stat st {};
  if (::stat("/run/systemd/resolve/io.systemd.Resolve", &st) != 0 ||
      ::if_nametoindex(kAdapter) == 0) {
    return {};
  }
  if (!rule) return runProgram({"resolvectl", "revert", kAdapter});
  std::vector<std::string> dns = {"resolvectl", "dns", kAdapter};
  dns.insert(dns.end(), rule->servers.begin(), rule->servers.end());
  if (auto out = runProgram(dns); out.err) return out;
  std::vector<std::string> domains = {"resolvectl", "domain", kAdapter};
  for (const auto& ns : rule->namespaces) {
    if (ns.empty() || ns.front() == '.') continue;  // resolved's "~d" covers sub-domains itself
    domains.push_back("~" + ns);
  }
  return runProgram(domains);
}

}  // namespace

ProgramOutput runPowerShell(const std::vector<std::string>& args, const std::string& nrptFile) {
  static const std::vector<std::string> kPrefix = {"-NoProfile", "-NonInteractive",
                                                   "-ExecutionPolicy", "Bypass", "-Command"};
  std::optional<nrptRule> add;
  if (args.size() != kPrefix.size() + 1 ||
      !std::equal(kPrefix.begin(), kPrefix.end(), args.begin()) || !parseScript(args.back(), add)) {
    return {"This script form is not supported on this system.", Error::make("exit status 1")};
  }
  auto rules = loadRules(nrptFile);
  if (!rules.ok()) return {rules.error().message(), Error::make("exit status 1")};
  Json kept = Json::array();
  for (auto& r : *rules) {
    if (!isKelvorRule(r)) kept.push_back(std::move(r));
  }
  if (add) {
    Json r = Json::object();
    r["namespace"] = add->namespaces;
    r["nameservers"] = add->servers;
    r["comment"] = add->comment;
    kept.push_back(std::move(r));
  }
  makeDirs(dirName(nrptFile), 0700);
  if (Error err = replaceFileDurably(nrptFile, kept.dump(2) + "\n", ".nrpt-", ".tmp", 0644)) {
    return {err.message(), Error::make("exit status 1")};
  }
  std::optional<nrptRule> kelvorRule;
  if (add && isKelvorRule(Json{{"comment", add->comment}})) kelvorRule = add;
  return mirrorToResolved(kelvorRule);
}

}  // namespace kelvor::platform
