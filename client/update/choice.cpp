/*
 * Decides whether a release is fetched whole or as a patch, and reads back what an earlier
 * download was. chooseReleaseDownload takes the first patch whose base build is this build, opens
 * the executable once, records its info, and hashes it through that same handle. The delta is
 * chosen only when size, count, digest and a fresh file check all agree. Errors come back only
 * from manifest validation or an ended context; every other doubt yields "full".
 * readReleaseTransfer likewise falls back to the manifest's full transfer.
 */
#include "client/update/choice.h"

#include "client/update/verify.h"
#include "platform/folders.h"

namespace kelvor::update {

bool releaseDownloadChoice::baseUnchanged(const std::string& exe) const {
  // With no patch considered there is nothing recorded to compare against.
  if (!BaseChecked) return true;
  auto now = platform::fileInfo(exe);
  // With no info recorded, the file counts as unchanged only while it is still missing; any other
  // error, or a file now present, counts as changed.
  if (!BaseInfo) return !now.ok() && platform::isNotExist(now.error());
  return now.ok() && now->sameFileAs(*BaseInfo) && now->size == BaseInfo->size &&
         now->modifiedNs == BaseInfo->modifiedNs;
}

Result<releaseDownloadChoice> chooseReleaseDownload(const Context& ctx, int64_t ownBuild,
                                                    const std::string& exe,
                                                    const releaseManifest& m) {
  releaseDownloadChoice c;
  c.Kind = "full";
  if (Error e = validateReleaseDeltas(m)) return e;
  const releaseDelta* patch = nullptr;
  for (const auto& d : m.Deltas) {
    if (d.FromBuild == ownBuild) {
      patch = &d;
      break;
    }
  }
  if (!patch) return c;
  // Set before the open, so a later baseUnchanged compares even when the open or info fails.
  c.BaseChecked = true;
  auto f = platform::File::open(exe, platform::File::kRead);
  if (!f) return c;
  auto info = f->info();
  if (!info) return c;
  c.BaseInfo = *info;
  if (!info->regular || info->size != static_cast<uint64_t>(patch->FromSize)) return c;
  // Hashing one byte past the expected size means a file that grew since info shows a count above
  // FromSize and fails the count check.
  auto d = hashFile(*f, static_cast<uint64_t>(patch->FromSize) + 1, &ctx);
  if (!d) {
    // A hash cut short by the context is an error, not a quiet fallback to "full".
    if (ctx.err()) return ctx.err();
    return c;
  }
  if (d->count != static_cast<uint64_t>(patch->FromSize)) return c;
  c.BaseSHA256 = d->hex;
  // The final baseUnchanged confirms that the path still names the file that was hashed.
  if (sameDigest(d->hex, patch->FromSHA256) && c.baseUnchanged(exe)) {
    c.Kind = "delta";
    c.Delta = *patch;
  }
  return c;
}

Json toJson(const releaseTransfer& t) {
  return Json{{"kind", t.Kind}, {"total", t.Total}, {"target_sha256", t.TargetSHA256}};
}

releaseTransfer readReleaseTransfer(const std::string& dir, const releaseManifest& m) {
  releaseTransfer full{"full", m.Size, m.SHA256};
  auto f = platform::File::open(platform::joinPath(dir, "transfer.json"), platform::File::kRead);
  if (!f) return full;
  // At most 1024 bytes are read; a longer record is cut and usually fails to decode, giving
  // "full".
  std::string text(1024, '\0');
  size_t have = 0;
  while (have < text.size()) {
    auto r = f->read(text.data() + have, text.size() - have);
    if (!r || *r == 0) break;
    have += *r;
  }
  text.resize(have);
  auto j = decodeDocument(text);
  if (!j || !j->is_object()) return full;
  releaseTransfer t;
  try {
    getIfPresent(*j, "kind", t.Kind);
    getIfPresent(*j, "total", t.Total);
    getIfPresent(*j, "target_sha256", t.TargetSHA256);
  } catch (const Json::exception&) {
    return full;
  }
  // A record counts only for this manifest's target and only as a delta whose total equals some
  // listed patch's size.
  if (t.TargetSHA256 != m.SHA256 || t.Kind != "delta") return full;
  for (const auto& d : m.Deltas) {
    if (d.Size == t.Total) return releaseTransfer{"delta", t.Total, m.SHA256};
  }
  return full;
}

}  // namespace kelvor::update
