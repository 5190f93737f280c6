/*
 * Builds and runs the PowerShell scripts that manage Kelvor's name-resolution policy rule, and
 * names the files kept in the machine data folder. validDomains filters the input. nrptScript
 * starts with the removal line, so each apply replaces the earlier rule instead of adding to it.
 * applyAppDNS then narrows the server list to the local listener. runPowerShell hands
 * nrptRulesPath to the platform runner and folds its output into any error.
 */
#include "client/approuting/splitdns.h"

#include <re2/re2.h>

#include "client/core/locations.h"
#include "platform/file.h"
#include "platform/folders.h"
#include "platform/powershell.h"

namespace kelvor::approuting {

namespace {

// Strips the bytes std::isspace counts as blanks from both ends; an all-blank string gives an
// empty one.
std::string trimBlanks(const std::string& s) {
  size_t a = 0;
  size_t b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

// Both scripts begin with this line, so every apply or removal first deletes all rules whose
// comment is exactly 'Kelvor'.
constexpr const char* kRemoveLine =
    "Get-DnsClientNrptRule | Where-Object { $_.Comment -eq 'Kelvor' } | ForEach-Object { "
    "Remove-DnsClientNrptRule -Name $_.Name -Force }\n";

}  // namespace

std::vector<std::string> validDomains(const std::vector<std::string>& domains) {
  // The pattern is compiled once and needs at least two labels, each starting and ending with a
  // lower-case letter or digit. For example, "a..com" fails on its empty label and "bad-.com"
  // fails on its trailing hyphen.
  static const RE2 re(R"(^[a-z0-9]([a-z0-9-]*[a-z0-9])?(\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)+$)");
  std::vector<std::string> out;
  for (const auto& raw : domains) {
    std::string d = trimBlanks(raw);
    size_t a = d.find_first_not_of('.');
    size_t b = d.find_last_not_of('.');
    // "..Discord.COM.." becomes "Discord.COM", and the next line lower-cases it. A string of only
    // dots gives npos and then an empty string, which the pattern rejects.
    d = a == std::string::npos ? std::string() : d.substr(a, b - a + 1);
    for (char& c : d) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (RE2::FullMatch(d, re)) out.push_back(std::move(d));
  }
  return out;
}

std::string nrptRemovalScript() {
  return std::string(kRemoveLine) + "Clear-DnsClientCache\n";
}

Result<std::string> nrptScript(const std::vector<std::string>& domains) {
  std::vector<std::string> valid = validDomains(domains);
  if (valid.empty()) return Error::make("no game domains");
  std::string namespaces;
  for (const auto& d : valid) {
    if (!namespaces.empty()) namespaces += ",";
    // Each domain yields two namespaces: the dotted form covers subdomains and the bare form
    // covers the name itself, so "discord.gg" gives '.discord.gg','discord.gg'.
    namespaces += "'." + d + "','" + d + "'";
  }
  return std::string(kRemoveLine) +
         strformat(
             "Add-DnsClientNrptRule -Namespace @(%s) -NameServers @('%s','1.1.1.1') "
             "-Comment '%s' | Out-Null\n",
             namespaces.c_str(), kAppDNSListener, kNRPTComment) +
         "Clear-DnsClientCache\n";
}

Error applyAppDNS(const std::vector<std::string>& domains) {
  // Only an empty list removes the rules. A non-empty list with no valid entry returns "no game
  // domains" without running anything, so the current rules stay.
  if (domains.empty()) return runPowerShell(nrptRemovalScript());
  auto script = nrptScript(domains);
  if (!script.ok()) return script.error();
  std::string s = *script;
  const std::string both = std::string("'") + kAppDNSListener + "','1.1.1.1'";
  if (size_t at = s.find(both); at != std::string::npos) {
    s.replace(at, both.size(), std::string("'") + kAppDNSListener + "'");
  }
  return runPowerShell(s);
}

Error removeNRPT() {
  return runPowerShell(nrptRemovalScript());
}

Error runPowerShell(const std::string& script) {
  auto out = platform::runPowerShell(
      {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", script},
      nrptRulesPath());
  // A run without error returns an empty Error, and the output is ignored.
  if (!out.err) return {};
  return Error::withCause(
      strformat("%s: %s", out.err.message().c_str(), trimBlanks(out.output).c_str()), out.err);
}

Error cleanupSplit() {
  std::string dir = core::programData();
  // Errors from deleting these files are ignored; only removeNRPT's result is returned.
  for (const char* name :
       {"split.json", "app-router.json", "app-router-engine.json", "app-router-stats.json"}) {
    (void)platform::removeFile(platform::joinPath(dir, name));
  }
  return removeNRPT();
}

std::string splitConfigPath() {
  return platform::joinPath(core::programData(), "split.json");
}

std::string nrptRulesPath() {
  return platform::joinPath(core::programData(), "nrpt.json");
}

}  // namespace kelvor::approuting
