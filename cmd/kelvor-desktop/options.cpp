/*
 * Parses the companion's arguments in one pass. Options end at "--" or at the first argument that
 * is not a dash followed by text, and a later occurrence of an option overrides an earlier one.
 * Malformed input returns at once as kUsage, carrying the reason and the usage text. After the
 * loop the required rules are checked, and any failure turns the result into kQuietExit.
 */
#include "cmd/kelvor-desktop/options.h"

#include <cerrno>
#include <cstdlib>

#include "internal/desktopbridge/peer.h"

namespace kelvor::companion {

namespace {

constexpr const char* kUsage =
    "Usage of KelvorDesktop:\n"
    "  -core string\n"
    "    \tpath of the main program\n"
    "  -parent uint\n"
    "    \tprocess id of the main program\n"
    "  -pipe string\n"
    "    \tbridge pipe name\n"
    "  -portable\n"
    "    \tportable mode\n";

ParsedOptions usage(const std::string& why) {
  ParsedOptions p;
  p.outcome = ParsedOptions::Outcome::kUsage;
  p.usage = why + "\n" + kUsage;
  return p;
}

}  // namespace

ParsedOptions parseOptions(const std::vector<std::string>& args) {
  ParsedOptions out;
  Options& o = out.options;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-') break;  // options end at the first plain argument
    // Strips one or two dashes, so "-pipe", "--pipe" and "--pipe=x" all give the name pipe.
    a.erase(0, a[1] == '-' ? 2 : 1);
    std::string name = a, value;
    bool hasValue = false;
    if (auto eq = a.find('='); eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      hasValue = true;
    }
    if (name == "portable") {
      if (hasValue && value != "true" && value != "1") {
        // An explicit false or 0 leaves portable as it was rather than clearing it.
        if (value == "false" || value == "0") continue;
        return usage("invalid boolean value \"" + value + "\" for -portable");
      }
      o.portable = true;
      continue;
    }
    if (name != "pipe" && name != "parent" && name != "core") {
      return usage("flag provided but not defined: -" + name);
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return usage("flag needs an argument: -" + name);
      // The next argument is taken as the value even when it starts with a dash, so "-parent -1"
      // reaches the number check and fails there.
      value = args[++i];
    }
    if (name == "pipe") {
      o.pipe = value;
    } else if (name == "core") {
      o.core = value;
    } else {
      char* end = nullptr;
      errno = 0;
      // Base 0 also accepts hexadecimal and octal prefixes; the leading '-' test is needed because
      // strtoull would otherwise accept a negative number and wrap it.
      unsigned long long n = std::strtoull(value.c_str(), &end, 0);
      if (value.empty() || value[0] == '-' || errno != 0 || *end != '\0' || n > 0xffffffffULL) {
        return usage("invalid value \"" + value + "\" for flag -parent");
      }
      o.parent = static_cast<unsigned long>(n);
    }
  }
  // Reached only when every argument parsed; an empty pipe, parent 0 or a core path without a
  // leading '/' means a quiet exit, not a usage message.
  if (!desktopbridge::ValidPipeName(o.pipe) || o.parent == 0 || o.core.empty() ||
      o.core[0] != '/') {
    out.outcome = ParsedOptions::Outcome::kQuietExit;
  }
  return out;
}

}  // namespace kelvor::companion
