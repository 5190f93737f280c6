/*
 * Applies a patch from the signed release to the installed executable. The result is built in a
 * temporary file next to the output and is renamed into place only after its size and digest match
 * the manifest. Three thin adapters over platform::File feed the streaming decoder: one reads the
 * base at any offset, one reads the patch from its current position, and one writes the result.
 * The steps run in a fixed order: check the manifest, open the inputs, refuse an output that is an
 * input, verify the base and the patch, rewind the patch, decode, sync, verify, then rename.
 */
#include "client/update/delta_apply.h"

#include <algorithm>

#include "client/update/delta.h"
#include "client/update/verify.h"
#include "platform/file.h"
#include "platform/folders.h"

namespace kelvor::update {

namespace {

// Holds references only, so each File must outlive its adapter; here both live in the same scope
// of applyReleaseDelta.
class fileBase : public deltaBase {
 public:
  explicit fileBase(platform::File& f) : f_(f) {}
  Result<size_t> readAt(void* buf, size_t n, uint64_t offset) override {
    return f_.readAt(buf, n, offset);
  }

 private:
  platform::File& f_;
};

// Reads from wherever the file position stands, which is why the patch is rewound after it has
// been verified.
class fileSource : public deltaSource {
 public:
  explicit fileSource(platform::File& f) : f_(f) {}
  Result<size_t> read(void* buf, size_t n) override { return f_.read(buf, n); }

 private:
  platform::File& f_;
};

class fileSink : public deltaSink {
 public:
  explicit fileSink(platform::File& f) : f_(f) {}
  Error write(const void* buf, size_t n) override { return f_.writeAll(buf, n); }

 private:
  platform::File& f_;
};

}  // namespace

Error applyReleaseDelta(const Context& ctx, const std::string& basePath,
                        const std::string& patchPath, const std::string& outputPath,
                        const phaseFunc& phase, const releaseManifest& m,
                        const releaseDelta& chosen) {
  if (Error e = validateReleaseDeltas(m)) return e;
  // The chosen patch must equal an entry of the validated list, so the sizes and digests used
  // below are the signed ones.
  if (std::find(m.Deltas.begin(), m.Deltas.end(), chosen) == m.Deltas.end()) {
    return Error::make("Patch is not in the signed release.");
  }
  auto base = platform::File::open(basePath, platform::File::kRead);
  if (!base) return base.error();
  auto patch = platform::File::open(patchPath, platform::File::kRead);
  if (!patch) return patch.error();
  // An existing output that is the same file as the base or the patch (through a hard link, for
  // example) is refused before anything is read. A side whose info cannot be read is not compared.
  if (auto out = platform::fileInfo(outputPath); out.ok()) {
    auto bi = base->info(), pi = patch->info();
    if ((bi.ok() && out->sameFileAs(*bi)) || (pi.ok() && out->sameFileAs(*pi))) {
      return Error::make("Patch output must be a separate staging file.");
    }
  }

  if (phase) phase("verifying");
  if (Error e = verifyArtifactReader(ctx, *base, chosen.FromSize, chosen.FromSHA256)) {
    return Error::wrap("Installed base does not match this patch: ", e);
  }
  if (Error e = verifyArtifactReader(ctx, *patch, chosen.Size, chosen.SHA256)) {
    return Error::wrap("Patch verification failed: ", e);
  }
  // Verification may leave the patch's position anywhere, and the decoder reads from the current
  // position, so it must start at 0.
  if (Error e = patch->seek(0)) return e;

  auto tmp = platform::File::createTemp(platform::dirName(outputPath), ".kelvor-delta-", ".tmp");
  if (!tmp) return tmp.error();
  const std::string tmpPath = tmp->path();
  // After the temporary file exists, every failure goes through discard, which closes and removes
  // it and leaves the output path as it was.
  auto discard = [&](Error e) {
    (void)tmp->close();
    (void)platform::removeFile(tmpPath);
    return e;
  };

  if (phase) phase("applying");
  fileBase b(*base);
  fileSource s(*patch);
  fileSink o(*tmp);
  if (Error e = decodeReleaseDelta(ctx, b, static_cast<uint64_t>(chosen.FromSize),
                                   static_cast<uint64_t>(m.Size), s, o)) {
    return discard(e);
  }
  if (phase) phase("verifying");
  // The data is synced before the final digest check and before the rename.
  if (Error e = tmp->sync()) return discard(e);
  if (Error e = verifyArtifactReader(ctx, *tmp, m.Size, m.SHA256)) return discard(e);
  if (Error e = tmp->close()) return discard(e);
  if (Error e = platform::renameFile(tmpPath, outputPath)) return discard(e);
  return Error();
}

}  // namespace kelvor::update
