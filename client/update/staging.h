// The update staging folder: "updates" under the machine data folder and one folder per build
// in it. The helper later runs an executable from there with full rights, so the folder is
// never trusted blindly: before every use the path is walked for redirections, and every
// folder and file is opened without following links and checked for kind, link count, owner
// and access entries. Nothing that fails is repaired; the step that asked simply fails.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/result.h"
#include "platform/security.h"

namespace kelvor::update {

// The folder of a build: "updates" and the build number in decimal under the machine data
// folder.
std::string updateDirectory(int64_t build);

// Creates missing folders and checks them; the build folder's path.
Result<std::string> ensureUpdateDirectory(int64_t build);
// Checks without creating.
Error validateUpdateDirectory(int64_t build);
Result<std::string> checkedUpdateDirectory(const std::string& dataDir, int64_t build, bool create);

Error validateUpdateObject(const std::string& path, bool folder);
Error validateUpdateSecurity(const platform::securityDescriptor& sd);

}  // namespace kelvor::update
