/*
 * Tests localState against a key-file protection under the temporary root. It checks the exact
 * JSON that is written and read back, the default record for each unreadable file, migration on
 * load and save, per-mode selections, and a failed replace that leaves the folder clean. A forked
 * writer is killed mid-save to check that the file never breaks. writeRaw stores arbitrary JSON as
 * another writer would, and readPlain decrypts the file for text-level checks.
 */
#include "client/core/state.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "client/core/locations.h"
#include "client/core/testenv.h"
#include "internal/base/json.h"
#include "platform/protect.h"

namespace kelvor::core {
namespace {

namespace fs = std::filesystem;

class StateTest : public testing::TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    // The key file and the identity string "uid:1000" define "this user". The tests build a second
    // protection with another key and id to stand for a different user.
    dp = platform::newKeyFileProtection(platform::ProtectScope::kUser,
                                        (root / "keys/user.key").string(), "uid:1000");
  }
  // Writes plain JSON protected for this user, as an older or foreign writer would.
  void writeRaw(const std::string& json, platform::DataProtection& with) {
    auto blob = with.protect(Bytes(json.begin(), json.end()));
    ASSERT_TRUE(blob.ok());
    fs::create_directories(fs::path(statePath()).parent_path());
    std::ofstream(statePath(), std::ios::binary)
        .write(reinterpret_cast<const char*>(blob->data()), blob->size());
  }
  std::string readPlain() {
    std::ifstream in(statePath(), std::ios::binary);
    std::string blob((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto plain = dp->unprotect(Bytes(blob.begin(), blob.end()));
    EXPECT_TRUE(plain.ok());
    return plain.ok() ? std::string(plain->begin(), plain->end()) : "";
  }
  std::unique_ptr<platform::DataProtection> dp;
};

TEST_F(StateTest, RoundTripInFieldOrderWithOmissions) {
  EXPECT_EQ(statePath(), (root / "roaming/Kelvor/state.dat").string());
  localState st;
  st.Token = "t<&>";
  st.Username = "ali";
  st.PrivateKey = "cHJpdg==";
  st.RouteMode = "direct";
  st.SelectedDirectRoute = "direct>de-fra";
  st.AppPreferences["steam:730"] = {true, false};
  st.AppPreferences["battlenet"] = {false, true};
  ASSERT_FALSE(st.save(*dp));  // the state folder is created on the first save
  EXPECT_EQ(readPlain(),
            R"({"token":"t\u003c\u0026\u003e","username":"ali","private_key":"cHJpdg==",)"
            R"("public_key":"","server_addr":"","tunnel_api":"","mtu":0,"mtu_at":0,)"
            R"("games_only":true,"selected_route":"","route_mode":"direct",)"
            R"("selected_direct_route":"direct\u003ede-fra","routing_version":2,"app_preferences":)"
            R"({"battlenet":{"enabled":false,"downloads":true},"steam:730":{"enabled":true,)"
            R"("downloads":false}}})");
  EXPECT_EQ(loadState(*dp), st);
  // Only the owner bits may be set on the state folder.
  EXPECT_EQ(fs::status(fs::path(statePath()).parent_path()).permissions() & fs::perms::all,
            fs::perms::owner_all);
  // No temporary file is left behind.
  for (const auto& e : fs::directory_iterator(fs::path(statePath()).parent_path())) {
    EXPECT_EQ(e.path().filename(), "state.dat");
  }
}

TEST_F(StateTest, UnreadableFilesGiveTheDefaultState) {
  localState def;
  def.migrateAppRouting();
  EXPECT_EQ(def.RouteMode, "iran");
  EXPECT_EQ(loadState(*dp), def);  // missing
  auto other = platform::newKeyFileProtection(platform::ProtectScope::kUser,
                                              (root / "other/user.key").string(), "uid:1001");
  writeRaw(R"({"token":"foreign","username":"x"})", *other);
  EXPECT_EQ(loadState(*dp), def);  // another user's file
  // Truncating to 10 bytes makes the blob undecryptable, which must give the default record.
  fs::resize_file(statePath(), 10);
  EXPECT_EQ(loadState(*dp), def);  // damaged blob
  writeRaw("{\"token\": \"abc\", ", *dp);
  EXPECT_EQ(loadState(*dp), def);  // broken JSON
  // A wrong type loses only its own field.
  writeRaw(R"({"token":"abc","mtu":"big","username":"u"})", *dp);
  localState st = loadState(*dp);
  EXPECT_EQ(st.Token, "abc");
  EXPECT_EQ(st.Username, "u");
  EXPECT_EQ(st.MTU, 0);
  // The other user's file is replaced at the next save.
  writeRaw(R"({"token":"foreign"})", *other);
  localState mine;
  mine.Username = "me";
  ASSERT_FALSE(mine.save(*dp));
  EXPECT_EQ(loadState(*dp).Username, "me");
}

TEST_F(StateTest, MigrationOnLoadAndSave) {
  struct Case {
    std::string json;
    std::string mode, iran, direct, iranOnly;
  } cases[] = {
      {R"({"route_mode":"Direct","selected_direct_route":"direct>de-fra"})", "iran", "",
       "direct>de-fra", ""},
      {R"({"route_mode":"direct","selected_direct_route":"de>fra"})", "direct", "", "", ""},
      {R"({"route_mode":"iran-only","selected_iran_only_route":"iran-only>ir-teh",)"
       R"("selected_route":"respina>liara>de-fra"})",
       "iran-only", "respina>de-fra", "", "iran-only>ir-teh"},
      {R"({"selected_route":"ir-teh>liara>de-fra","selected_iran_only_route":"direct>x"})", "iran",
       "", "", ""},
      {R"({"selected_route":"ir-teh>de-fra"})", "iran", "ir-teh>de-fra", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    writeRaw(c.json, *dp);
    localState st = loadState(*dp);
    EXPECT_EQ(st.RouteMode, c.mode);
    EXPECT_EQ(st.SelectedRoute, c.iran);
    EXPECT_EQ(st.SelectedDirectRoute, c.direct);
    EXPECT_EQ(st.SelectedIranOnlyRoute, c.iranOnly);
  }
  // Fixed flags and unknown keys.
  writeRaw(R"({"games_only":false,"routing_version":1,"future_key":[1,2],"Username":"ali"})", *dp);
  localState st = loadState(*dp);
  EXPECT_TRUE(st.GamesOnly);
  EXPECT_EQ(st.RoutingVersion, 2);
  EXPECT_EQ(st.Username, "ali");
  st.GamesOnly = false;
  ASSERT_FALSE(st.save(*dp));
  std::string text = readPlain();
  EXPECT_NE(text.find(R"("games_only":true)"), std::string::npos);
  EXPECT_NE(text.find(R"("routing_version":2)"), std::string::npos);
  EXPECT_EQ(text.find("future_key"), std::string::npos);
}

TEST_F(StateTest, SelectionFollowsTheMode) {
  localState st;
  st.RouteMode = "IRAN";
  EXPECT_EQ(st.connectionMode(), "iran");
  st.setSelectedRoute("ir-teh>de-fra");
  EXPECT_EQ(st.SelectedRoute, "ir-teh>de-fra");
  st.RouteMode = "direct";
  st.setSelectedRoute("direct>de-fra");
  EXPECT_EQ(st.selectedRoute(), "direct>de-fra");
  st.RouteMode = "iran-only";
  EXPECT_EQ(st.selectedRoute(), "");
  st.setSelectedRoute("iran-only>ir-teh");
  EXPECT_EQ(st.SelectedIranOnlyRoute, "iran-only>ir-teh");
  EXPECT_EQ(st.SelectedRoute, "ir-teh>de-fra");
}

TEST_F(StateTest, FailedSaveLeavesTheOldFile) {
  localState a;
  a.Username = "old";
  ASSERT_FALSE(a.save(*dp));
  // A folder in place of the target makes the replacing move fail.
  fs::path dir = fs::path(statePath()).parent_path();
  fs::rename(statePath(), dir / "keep");
  // A non-empty folder at the target path makes the move over it fail, after the temporary file
  // has been written.
  fs::create_directories(fs::path(statePath()) / "blocker");
  localState b;
  b.Username = "new";
  Error err = b.save(*dp);
  ASSERT_TRUE(err);
  // The error names the temporary file, so it must start with "replace <dir>/.state-".
  EXPECT_EQ(err.message().rfind("replace " + dir.string() + "/.state-", 0), 0u) << err.message();
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 2u);  // "keep" and the blocking folder: the temporary file is gone
}

// A writer killed at any moment of a save leaves the old or the new file, never a broken one.
TEST_F(StateTest, KillDuringSaveNeverBreaksTheFile) {
  localState first;
  first.Username = "user-0";
  ASSERT_FALSE(first.save(*dp));
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child saves in an endless loop with a 2000-byte token until it is killed. It never
    // returns into the test runner.
    if (pid == 0) {
      localState st;
      st.Token = std::string(2000, 't');
      for (int i = 1;; ++i) {
        st.Username = "user-" + std::to_string(i);
        (void)st.save(*dp);
      }
    }
    ::usleep(2000 + static_cast<useconds_t>(round * 997 % 15000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Confirms that the kill ended the child, not an exit of its own.
    ASSERT_TRUE(WIFSIGNALED(status));
    std::string plain = readPlain();
    auto doc = decodeDocument(plain);
    // Whichever save was last completed, the file must decrypt and parse, and hold a "user-N"
    // name.
    ASSERT_TRUE(doc.ok()) << plain;
    std::string user = (*doc)["username"].get<std::string>();
    EXPECT_EQ(user.rfind("user-", 0), 0u);
  }
}

}  // namespace
}  // namespace kelvor::core
