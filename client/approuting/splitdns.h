// Split DNS: while a worker serves, the names of the enabled apps' domains are resolved by the
// engine's local listener through the tunnel. Kelvor keeps one name-resolution policy rule,
// marked with its comment "Kelvor", and removal deletes exactly the rules with that comment.
#pragma once

#include <string>
#include <vector>

#include "internal/base/result.h"

namespace kelvor::approuting {

// The engine's local DNS listener.
inline constexpr const char* kAppDNSListener = "127.77.0.53";
inline constexpr const char* kNRPTComment = "Kelvor";

// Trimmed of blanks and dots, lower-cased, and kept only when it is two or more labels of
// letters, digits and inner hyphens. Order kept, nothing de-duplicated.
std::vector<std::string> validDomains(const std::vector<std::string>& domains);
// The two-line script that removes Kelvor's rules and clears the resolver cache.
std::string nrptRemovalScript();
// The script that replaces Kelvor's rules by one rule for the valid domains; "no game domains"
// when none is valid.
Result<std::string> nrptScript(const std::vector<std::string>& domains);
// Applies the rule for the domains (queries go to the local listener only); an empty list
// removes Kelvor's rules.
Error applyAppDNS(const std::vector<std::string>& domains);
Error removeNRPT();
// Runs the script; a failure is "<run error>: <output trimmed>".
Error runPowerShell(const std::string& script);
// Deletes the app-router files from the machine data folder, then removes Kelvor's rules.
Error cleanupSplit();
std::string splitConfigPath();
// Where the Linux executor keeps the rule set: "nrpt.json" in the machine data folder.
std::string nrptRulesPath();

}  // namespace kelvor::approuting
