#include "engine/install.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kelvor::engine {
namespace {

namespace fs = std::filesystem;

std::string gzip(const std::string& data) {
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, uLong(data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = uInt(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string sha256(const std::string& data) {
  unsigned char md[32];
  EVP_Digest(data.data(), data.size(), md, nullptr, EVP_sha256(), nullptr);
  std::string s;
  for (unsigned char c : md) s += {"0123456789abcdef"[c >> 4], "0123456789abcdef"[c & 15]};
  return s;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class EngineInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("engine-install-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir() const { return dir_.string(); }
  fs::path dir_;
};

TEST_F(EngineInstall, InstallsVerifiesAndLeavesAMatchingEngineAlone) {
  const std::string exe = "engine body " + std::string(200000, 'x');
  std::string path = appRouterEngine(dir());
  EXPECT_EQ(path, dir() + "/engine/sing-box-1.14.4.exe");
  ASSERT_TRUE(installEngine(dir(), gzip(exe), sha256(exe), "licence").ok());
  EXPECT_EQ(slurp(path), exe);
  EXPECT_EQ(slurp(dir() + "/engine/LICENSE-sing-box"), "licence");
  EXPECT_FALSE(fs::exists(path + ".new"));
  struct stat st;
  ASSERT_EQ(stat((dir() + "/engine").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Already there with the expected digest: nothing is done (the licence is not rewritten).
  fs::remove(dir() + "/engine/LICENSE-sing-box");
  ASSERT_TRUE(installEngine(dir(), gzip(exe), sha256(exe), "licence").ok());
  EXPECT_FALSE(fs::exists(dir() + "/engine/LICENSE-sing-box"));

  // A tampered engine on disk is replaced.
  std::ofstream(path, std::ios::binary) << "tampered";
  ASSERT_TRUE(installEngine(dir(), gzip(exe), sha256(exe), "licence").ok());
  EXPECT_EQ(slurp(path), exe);
}

TEST_F(EngineInstall, AMismatchReplacesNothing) {
  const std::string good = "the engine", other = "another engine";
  ASSERT_TRUE(installEngine(dir(), gzip(good), sha256(good), "l").ok());
  std::string broken = gzip(other);
  broken[broken.size() / 2] ^= 0x55;
  struct Case {
    const char* name;
    std::string gz;
  };
  const Case cases[] = {{"carried content differs", gzip(other)},
                        {"damaged stream", broken},
                        {"not gzip", "plain bytes"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The build expects a third engine: neither the one installed nor the one carried.
    Error e = installEngine(dir(), c.gz, sha256("a third engine"), "l");
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(), "App router integrity check failed.");
    EXPECT_EQ(slurp(appRouterEngine(dir())), good);
    EXPECT_FALSE(fs::exists(appRouterEngine(dir()) + ".new"));
  }
}

TEST_F(EngineInstall, TheCarriedEngineIsTheBuiltOne) {
  ASSERT_TRUE(ensureAppRouter(dir()).ok());
  // Compared by digest: a failure message over two whole programs would take minutes to print.
  const std::string built = sha256(slurp(KELVOR_BINARY_DIR "/bin/kelvor-engine"));
  EXPECT_EQ(sha256(slurp(appRouterEngine(dir()))), built);
  EXPECT_EQ(carriedEngineDigest(), built);
}

// The stream the portable edition's writer pulls the engine through: in small pieces it gives
// exactly the engine, and a damaged or cut stream ends in an error, never in a short engine.
TEST(EngineStream, GivesTheWholeEngineOrAnError) {
  const std::string engine = "engine body " + std::string(200000, 'e');
  const std::string gz = gzip(engine);
  struct Case {
    const char* name;
    std::string stream;
    bool whole;
  } cases[] = {
      {"whole stream", gz, true},
      {"cut short", gz.substr(0, gz.size() / 2), false},
      {"not gzip", "engine body", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engineStream in(c.stream);
    std::string out;
    char buf[777];
    Error err;
    while (true) {
      auto n = in.read(buf, sizeof buf);
      if (!n.ok()) {
        err = n.error();
        break;
      }
      if (*n == 0) break;
      out.append(buf, *n);
    }
    if (c.whole) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(sha256(out), sha256(engine));
    } else {
      EXPECT_TRUE(err);
    }
  }
}

}  // namespace
}  // namespace kelvor::engine
