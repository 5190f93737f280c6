/*
 * Tests the cache file from end to end under a temporary root: the name and owner-only
 * permissions, the round trip, a file protected with another key, damaged, oversized, non-cache
 * and linked files, and a cache too large for one file. Each test uses the fixture's two key-file
 * protections and its two-message cache. A file that cannot be used must read as an empty cache
 * and must never raise an error.
 */
#include "client/inbox/cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "client/core/locations.h"
#include "client/core/testenv.h"
#include "platform/protect.h"

namespace kelvor::inbox {
namespace {

namespace fs = std::filesystem;

class InboxCache : public core::testing::TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    // Two key files give two protections, so data written with `theirs` cannot be unprotected with
    // `mine`.
    mine = platform::newKeyFileProtection(platform::ProtectScope::kUser,
                                          (root / "keys/mine.key").string(), "uid:1000");
    theirs = platform::newKeyFileProtection(platform::ProtectScope::kUser,
                                            (root / "keys/theirs.key").string(), "uid:1001");
    // The first id, 2^53 + 1, cannot be held exactly by a double, so the equality check after
    // reading shows that ids keep their full 64 bits.
    cache.Items = {{9007199254740993, "Hello", "World", "warning", 10, 0, true},
                   {2, "Two", "", "info", 5, 99, false}};
    // Id 1 is in Seen but not in Items, so Seen must survive on its own.
    cache.Seen = {{9007199254740993, true}, {2, true}, {1, true}};
    cache.Pending = {{9007199254740993, true}};
  }
  std::unique_ptr<platform::DataProtection> mine, theirs;
  notificationCache cache;
};

TEST_F(InboxCache, PathAndRoundTrip) {
  // SHA-256 of "alice" begins 2bd806c97f0e00af1a1fc332.
  EXPECT_EQ(notificationCachePath("alice"),
            (fs::path(core::stateDir()) / "notifications-2bd806c97f0e00af1a1fc332.dat").string());
  ASSERT_FALSE(saveNotificationCache("alice", cache, *mine));
  // Masking with perms::all drops the file type bits: the folder must be 0700 and the file 0600.
  EXPECT_EQ(fs::status(core::stateDir()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(notificationCachePath("alice")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(readNotificationCache("alice", *mine), cache);
  // The file holds no readable text of the messages.
  std::ifstream in(notificationCachePath("alice"), std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(raw.find("Hello"), std::string::npos);
  // Another user's cache is another file.
  EXPECT_EQ(readNotificationCache("bob", *mine), notificationCache());
}

TEST_F(InboxCache, AnotherUsersFileIsNotReadable) {
  ASSERT_FALSE(saveNotificationCache("alice", cache, *theirs));
  EXPECT_EQ(readNotificationCache("alice", *mine), notificationCache());
  // The inbox starts empty and the next save replaces the foreign file with a readable one.
  ASSERT_FALSE(saveNotificationCache("alice", cache, *mine));
  EXPECT_EQ(readNotificationCache("alice", *mine), cache);
}

TEST_F(InboxCache, DamagedOrOversizedFilesCostOnlyTheCache) {
  ASSERT_FALSE(saveNotificationCache("alice", cache, *mine));
  const std::string path = notificationCachePath("alice");
  std::string good;
  {
    std::ifstream in(path, std::ios::binary);
    good.assign((std::istreambuf_iterator<char>(in)), {});
  }
  std::string flipped = good;
  // Flipping one bit in the middle must make the read reject the blob, not decode it.
  flipped[flipped.size() / 2] ^= 0x40;
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"one byte changed", flipped},
      {"cut short", good.substr(0, good.size() - 5)},
      {"plain JSON", R"({"items":[],"seen":{},"pending":{}})"},
      {"4 MiB", std::string(kCacheReadLimit, 'x')},
  };
  // The cases cover an empty file, the plain unprotected JSON of a cache, which unprotect refuses,
  // and a file of exactly kCacheReadLimit bytes, which is refused because a readable file must be
  // smaller than the limit.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
    EXPECT_EQ(readNotificationCache("alice", *mine), notificationCache());
  }
  // A protected cache that decodes to something other than a cache.
  fs::remove(path);
  // "[1]" unprotects cleanly but does not decode as a cache, so the failure comes from
  // decodeCache.
  auto blob = mine->protect(Bytes{'[', '1', ']'});
  ASSERT_TRUE(blob.ok());
  std::ofstream(path, std::ios::binary) << std::string(blob->begin(), blob->end());
  EXPECT_EQ(readNotificationCache("alice", *mine), notificationCache());
  // A link is not followed.
  fs::remove(path);
  ASSERT_FALSE(saveNotificationCache("target", cache, *mine));
  // The link points to a valid cache that `mine` can read, so an empty result shows the link
  // itself was refused.
  fs::create_symlink(notificationCachePath("target"), path);
  EXPECT_EQ(readNotificationCache("alice", *mine), notificationCache());
}

TEST_F(InboxCache, WhatIsWrittenIsReadBack) {
  // Messages the service could send in one answer, far more than the file may hold: the newest
  // are kept and the file opens at the next start.
  notificationCache big;
  for (int64_t i = 1; i <= 300; ++i) {
    // 300 bodies of 16 KiB come to about 4.8 MiB, well over kCacheWriteLimit.
    big.Items.push_back({i, "t", std::string(16 << 10, 'x'), "info", i, 0, false});
    big.Seen[i] = true;
  }
  ASSERT_FALSE(saveNotificationCache("alice", big, *mine));
  EXPECT_LT(fs::file_size(notificationCachePath("alice")), kCacheReadLimit);
  notificationCache back = readNotificationCache("alice", *mine);
  ASSERT_GT(back.Items.size(), 200u);
  EXPECT_LT(back.Items.size(), 300u);
  EXPECT_EQ(back.Items.back().ID, 300);
  // The kept items form one unbroken run that ends at id 300.
  EXPECT_EQ(back.Items.front().ID, 300 - static_cast<int64_t>(back.Items.size()) + 1);
  // Only Items is shortened; every Seen entry is still written.
  EXPECT_EQ(back.Seen.size(), 300u);
}

}  // namespace
}  // namespace kelvor::inbox
