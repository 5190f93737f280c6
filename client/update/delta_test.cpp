/*
 * Tests the patch decoder on hand-built and generated patches, and the whole apply procedure on
 * files in a temporary folder. The table test builds each malformed patch with deltaWriter and
 * checks the exact message the decoder returns. The round-trip test rebuilds a randomly edited
 * target from its base. The fixture writes a base and a patch made by makeReleaseDelta, and fills
 * a manifest with their sizes and SHA-256 digests. Each apply test checks the result and which
 * files remain in the folder.
 */
#include "client/update/delta.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "client/update/delta_apply.h"
#include "client/update/deltamaker.h"
#include "internal/base/encoding.h"

namespace kelvor::update {
namespace {

namespace fs = std::filesystem;

// The generator is seeded, so a given seed yields the same bytes on every run; each char keeps the
// low 8 bits of one 32-bit draw.
std::string randomText(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(Delta, MalformedPatchesAreRefusedWithTheirMessage) {
  const std::string base = "0123456789";
  const uint64_t n = base.size();
  struct Case {
    const char* name;
    std::string patch;
    uint64_t base, target;
    const char* want;
  };
  // A complete valid member followed by a second complete gzip member; it must be refused even
  // though the first member decodes cleanly.
  std::string secondMember = deltaWriter().copy(0, n).end().gzip() + gzipBytes("x");
  std::string tooMany;
  {
    deltaWriter w;
    // i runs from 0 through the limit inclusive, so this is one instruction too many. The case's
    // target equals that count, so only the instruction limit can refuse it.
    for (uint64_t i = 0; i <= kMaxDeltaInstructions; ++i) w.insert("a");
    tooMany = w.end().gzip();
  }
  std::string corruptTrailer = deltaWriter().copy(0, n).end().gzip();
  // A gzip member ends with an 8-byte trailer, the CRC-32 followed by the input length, so size -
  // 8 is the first CRC byte. Flipping one bit breaks the data check while the length still
  // matches.
  corruptTrailer[corruptTrailer.size() - 8] ^= 1;  // the CRC-32
  // The expectations fix which check wins. A zero-length copy at the end of the base is refused as
  // exceeding the output size, not as outside the base, and so is an empty insert. A copy whose
  // offset plus length wraps past 2^64 must still be reported as outside the base.
  const Case cases[] = {
      {"base size zero", deltaWriter().end().gzip(), 0, 1, "Invalid patch bounds."},
      {"target above 256 MiB", deltaWriter().end().gzip(), n, kMaxDeltaFileSize + 1,
       "Invalid patch bounds."},
      {"lower-case magic", gzipBytes(std::string("kelvord1") + '\0'), n, n,
       "Invalid patch format."},
      {"short magic", gzipBytes("KELV"), n, n, "unexpected EOF"},
      {"not gzip", "KELVORD1", n, n, "gzip: incorrect header check"},
      {"unknown opcode", deltaWriter().opcode(3).gzip(), n, n, "Unknown patch instruction."},
      {"copy at the end", deltaWriter().copy(n, 1).end().gzip(), n, n,
       "Patch copy is outside the installed file."},
      {"copy of zero at the end", deltaWriter().copy(n, 0).end().gzip(), n, n,
       "Patch exceeds its signed output size."},
      {"copy with the top bit set", deltaWriter().copy(1ULL << 63, 1).end().gzip(), n, n,
       "Patch copy is outside the installed file."},
      {"copy length wraps", deltaWriter().copy(1, ~0ULL).end().gzip(), n, n,
       "Patch copy is outside the installed file."},
      {"insert of zero", deltaWriter().insert("").end().gzip(), n, n,
       "Patch exceeds its signed output size."},
      {"more than the target", deltaWriter().copy(0, n).insert("x").end().gzip(), n, n,
       "Patch exceeds its signed output size."},
      {"end too early", deltaWriter().copy(0, 4).end().gzip(), n, n, "Patch output is incomplete."},
      {"no end instruction", deltaWriter().copy(0, n).gzip(), n, n, "EOF"},
      {"insert data cut short", deltaWriter().insertHeader(5).bytes("ab").gzip(), n, 5,
       "unexpected EOF"},
      {"a byte after the end", deltaWriter().copy(0, n).end().bytes("x").gzip(), n, n,
       "Patch has extra output data."},
      {"second gzip member", secondMember, n, n, "Patch has trailing compressed data."},
      {"trailing raw byte", deltaWriter().copy(0, n).end().gzip() + "\n", n, n,
       "Patch has trailing compressed data."},
      {"member cut short", deltaWriter().copy(0, n).end().gzip().substr(0, 20), n, n,
       "unexpected EOF"},
      {"trailer checksum", corruptTrailer, n, n, "gzip: incorrect data check"},
      {"too many instructions", tooMany, n, kMaxDeltaInstructions + 1,
       "Patch has too many instructions."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // c.base takes a prefix of "0123456789" as the base, so the first case decodes against an
    // empty base.
    auto r = decodeReleaseDeltaBytes(Context(), std::string_view(base).substr(0, c.base), c.target,
                                     c.patch);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(Delta, WellFormedPatchesRebuildTheTarget) {
  const std::string base = randomText(300000, 1);
  std::string target = base;
  // Replacing 50 bytes with 80 grows the target by 30 bytes. The 5000 bytes appended and the 1000
  // bytes erased at 200000 are also local, which is why the maker's patch is expected to stay
  // under 8000 bytes.
  target.replace(1000, 50, randomText(80, 2));  // grows by 30 bytes
  target += randomText(5000, 3);
  target.erase(200000, 1000);

  // The whole base copied once reproduces it.
  auto same = decodeReleaseDeltaBytes(Context(), base, base.size(),
                                      deltaWriter().copy(0, base.size()).end().gzip());
  ASSERT_TRUE(same.ok()) << same.error().message();
  EXPECT_EQ(*same, base);

  // The maker's patch is small and exact.
  std::string patch = makeReleaseDelta(base, target);
  EXPECT_LT(patch.size(), 8000u);
  auto out = decodeReleaseDeltaBytes(Context(), base, target.size(), patch);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(*out, target);

  // The limit itself is allowed: 2^20 inserts of one byte.
  deltaWriter w;
  // This time i < limit, so exactly 1048576 one-byte inserts build a target of that many 'a'
  // bytes; the base is ignored.
  for (uint64_t i = 0; i < kMaxDeltaInstructions; ++i) w.insert("a");
  auto many = decodeReleaseDeltaBytes(Context(), base, kMaxDeltaInstructions, w.end().gzip());
  ASSERT_TRUE(many.ok()) << many.error().message();
  EXPECT_EQ(*many, std::string(kMaxDeltaInstructions, 'a'));
}

class DeltaApply : public ::testing::Test {
 public:
  // Builds a 200000-byte base and a target with 3000 random bytes inserted at offset 100000, then
  // the patch between them. The manifest and its single delta carry matching sizes and hex
  // digests, so apply() succeeds unless a case alters them.
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so tmpl then holds the created folder's name.
    char tmpl[] = "/tmp/kelvor-delta-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    base = randomText(200000, 7);
    target = base.substr(0, 100000) + randomText(3000, 8) + base.substr(100000);
    patch = makeReleaseDelta(base, target);
    write("base", base);
    write("patch", patch);
    m.Build = 14;
    m.Version = "1.6.2";
    m.Platform = kReleasePlatform;
    m.Size = static_cast<int64_t>(target.size());
    m.SHA256 = sha256Hex(target);
    d.FromBuild = 13;
    d.FromSize = static_cast<int64_t>(base.size());
    d.FromSHA256 = sha256Hex(base);
    d.Size = static_cast<int64_t>(patch.size());
    d.SHA256 = sha256Hex(patch);
    d.Format = kDeltaFormat;
    m.Deltas = {d};
  }
  void TearDown() override { fs::remove_all(dir); }
  void write(const std::string& name, const std::string& data) {
    std::ofstream(dir / name, std::ios::binary) << data;
  }
  std::string read(const std::string& name) {
    std::ifstream in(dir / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Always uses base, patch and out inside dir with the fixture's manifest and delta. Phases are
  // recorded only when a vector is given.
  Error apply(const Context& ctx = Context(), std::vector<std::string>* phases = nullptr) {
    return applyReleaseDelta(
        ctx, (dir / "base").string(), (dir / "patch").string(), (dir / "out").string(),
        [&](const std::string& p) {
          if (phases) phases->push_back(p);
        },
        m, d);
  }
  // Everything in the folder but the inputs: what a failure must not leave behind.
  std::vector<std::string> leftovers() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
      std::string n = e.path().filename();
      if (n != "base" && n != "patch") names.push_back(n);
    }
    return names;
  }

  fs::path dir;
  std::string base, target, patch;
  releaseManifest m;
  releaseDelta d;
};

TEST_F(DeltaApply, AppliesVerifiedPatchAndReportsPhases) {
  // A stale file at the output path must be replaced by the rebuilt target, not appended to.
  write("out", "old partial output");
  std::vector<std::string> phases;
  ASSERT_FALSE(apply(Context(), &phases));
  EXPECT_EQ(read("out"), target);
  // The first "verifying" covers the base and the patch, and the second covers the rebuilt result.
  EXPECT_EQ(phases, (std::vector<std::string>{"verifying", "applying", "verifying"}));
  // Only out remains: the temporary file was renamed into it.
  EXPECT_EQ(leftovers(), std::vector<std::string>{"out"});
}

TEST_F(DeltaApply, RefusalsLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::function<void(DeltaApply&)> setup;
    std::string want;
  };
  const Case cases[] = {
      {"base differs",
       [](DeltaApply& t) { t.write("base", std::string(t.base).replace(5, 1, "!")); },
       "Installed base does not match this patch: Update file verification failed. Retry the "
       "download."},
      {"base shorter", [](DeltaApply& t) { t.write("base", t.base.substr(1)); },
       "Installed base does not match this patch: Update file size verification failed."},
      {"patch differs", [](DeltaApply& t) { t.write("patch", t.patch + "x"); },
       "Patch verification failed: Update file size verification failed."},
      {"patch not in the release",
       [](DeltaApply& t) { t.d.SHA256 = sha256Hex(std::string_view("other")); },
       "Patch is not in the signed release."},
      {"result digest wrong", [](DeltaApply& t) { t.m.SHA256 = sha256Hex(std::string_view("x")); },
       "Update file verification failed. Retry the download."},
      {"bad patch list",
       [](DeltaApply& t) {
         // The format is changed inside the list and then copied to d, so d stays a member of the
         // list. The refusal therefore comes from validating the list, not from the membership
         // check.
         t.m.Deltas[0].Format = "other";
         t.d = t.m.Deltas[0];
       },
       "Invalid signed update patch details."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from fresh files and a fresh manifest, because the setups alter the
    // fixture's members.
    SetUp();
    c.setup(*this);
    Error err = apply();
    EXPECT_EQ(err.message(), c.want);
    EXPECT_TRUE(leftovers().empty());
    TearDown();
  }
}

TEST_F(DeltaApply, OutputMayNotBeTheBaseOrThePatch) {
  // The hard link makes out the same file as base. The refusal must leave that shared content as
  // it was.
  fs::create_hard_link(dir / "base", dir / "out");
  EXPECT_EQ(apply().message(), "Patch output must be a separate staging file.");
  EXPECT_EQ(read("out"), base);
}

TEST_F(DeltaApply, CancellingStopsAndRemovesTheTemporaryFile) {
  // The first apply, made before any cancel, must succeed. Its output is then removed so that
  // leftovers() shows only what the cancelled run leaves.
  auto [ctx, cancel] = withCancel(Context());
  Error err = apply(ctx, nullptr);
  ASSERT_FALSE(err);
  fs::remove(dir / "out");
  // Cancel as soon as the decoder starts.
  std::vector<std::string> phases;
  err = applyReleaseDelta(
      ctx, (dir / "base").string(), (dir / "patch").string(), (dir / "out").string(),
      [&](const std::string& p) {
        // Cancelling from the "applying" callback happens after the temporary file is created and
        // before the decoder's first read. The decoder checks the context before each read and so
        // stops at once.
        if (p == "applying") cancel();
      },
      m, d);
  EXPECT_TRUE(isError(err, kCanceled())) << err.message();
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace kelvor::update
