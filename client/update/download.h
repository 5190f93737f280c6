// Downloads of release files: one resumable transfer per file over the service's pinned TLS,
// range requests with the signed digest as the entity tag, a 20-second idle limit, no
// redirects, and the signed size as a hard ceiling on what is written. Files only ever grow
// towards their signed size; a partial file survives failures and the next attempt resumes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "client/update/choice.h"
#include "client/update/delta_apply.h"
#include "internal/base/context.h"

namespace kelvor::update {

using progressFunc = std::function<void(int64_t received)>;

// A context that ends with the cause "Update server stopped sending data." once `idle` has
// passed without touch(). stop() ends it without a cause and stops its timer.
class releaseIdleContext {
 public:
  releaseIdleContext(const Context& parent, std::chrono::milliseconds idle);
  ~releaseIdleContext();
  releaseIdleContext(const releaseIdleContext&) = delete;
  releaseIdleContext& operator=(const releaseIdleContext&) = delete;
  const Context& context() const { return ctx_; }
  void touch();
  void stop();

 private:
  struct State;
  Context ctx_;
  std::shared_ptr<State> s_;
};

const Error& errUpdateStalled();  // "Update server stopped sending data."

Error downloadReleaseAtWithIdle(const Context& ctx, const std::string& url,
                                const std::string& outPath, const progressFunc& progress,
                                std::chrono::milliseconds idle, int64_t size,
                                const std::string& sha256);

// Tries the service's addresses in turn, starting at the one currently preferred.
Error downloadReleaseArtifact(const Context& ctx, const std::string& path,
                              const std::string& outPath, const progressFunc& progress,
                              int64_t size, const std::string& sha256);

// The full executable or the patch and its application, into "Kelvor.exe.part" of dir.
Error downloadReleaseChoice(const Context& ctx, const std::string& exe, const std::string& dir,
                            const progressFunc& progress, const phaseFunc& phase,
                            const releaseManifest& m, const releaseDownloadChoice& choice);

}  // namespace kelvor::update
