// Values fixed at build time: the program version, the build number and the portable build
// flag. The process is the portable edition exactly when the flag is the text "1".
#pragma once

#include <string>
#include <string_view>

namespace kelvor::core {

inline constexpr std::string_view kProgramVersion = "1.6.1";

// The flag as compiled in ("0" in the ordinary build, "1" in the portable edition).
std::string_view portableBuildFlag();
bool isPortableEdition();

// The build number compiled in; developer builds take KELVOR_DEV_BUILD instead when set.
long long buildNumber();

}  // namespace kelvor::core
