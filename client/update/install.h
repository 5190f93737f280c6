// Installing a downloaded release: the hand-over from the running program to the update
// helper (a byte copy of itself run from the staging folder), the helper that swaps the
// executables, starts the new version and waits for its proof of life, and the rollback that
// puts the previous executable back. The two processes share nothing but files in the staging
// folder and a random nonce.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/result.h"

namespace kelvor::core {
class App;
}

namespace kelvor::update {

// "job.json": what the running program hands to the helper.
struct updateJob {
  int64_t Build = 0;
  uint32_t ParentPID = 0;
  std::string Nonce;         // 64 lower-case hex characters
  std::string PreviousHash;  // SHA-256 of the installed executable before the update
};
Json toJson(const updateJob& j);
Result<updateJob> updateJobFromJson(const Json& j);

// The tunnel service as the installation sees it.
enum class tunnelServiceState { kNotInstalled, kStartPending, kRunning, kStopPending, kStopped };
struct tunnelServiceQuery {
  tunnelServiceState state = tunnelServiceState::kNotInstalled;
  Error err;
};
using tunnelQueryFunc = std::function<tunnelServiceQuery()>;
// The composition root installs the tunnel service's query (the service manager's view in the
// window program and in the update helper). Without one the query answers "not installed".
void setTunnelQuery(tunnelQueryFunc fn);
tunnelServiceQuery queryTunnelService();

Error InstallUpdate(core::App& app);
void AcknowledgeUpdate(core::App& app);

// What the helper needs from its process; the defaults describe this process.
struct helperEnv {
  std::string self;       // the helper's own executable
  std::string installed;  // the installed executable
  int64_t ownBuild = 0;
};
helperEnv currentHelperEnv();

// The "/apply-update" role: 0 success, 1 failure after the main program ended (see
// "error.txt"), 2 refused before any change.
int runUpdateHelper(const std::vector<std::string>& args);
int runUpdateHelperWith(const std::vector<std::string>& args, const helperEnv& env);

// The helper's steps, exposed for tests.
Error swapUpdateFiles(const std::string& installed, const std::string& fresh,
                      const std::string& backup);
Error restoreUpdateFiles(const std::string& installed, const std::string& backup);
int rollbackUpdate(const std::string& dir, const std::string& installed, const std::string& backup,
                   const std::string& previousHash, const Error& err);
int postExitUpdateFailure(const std::string& dir, const std::string& installed,
                          const std::string& previousHash, const Error& err);
Error launchVerifiedPrevious(const std::string& installed, const std::string& previousHash);

}  // namespace kelvor::update
