// The configuration socket: owner-only whatever the process umask, served at its path with
// nothing else left in its folder, and gone when the server stops.
#include "wireguard/linux/uapi_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "wireguard/test_lab.h"

namespace kelvor::wg {
namespace {

std::string askServer(const std::string& path, const std::string& request) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      write(fd, request.data(), request.size()) == ssize_t(request.size())) {
    char buf[4096];
    while (answer.find("\n\n") == std::string::npos) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      answer.append(buf, size_t(n));
    }
  }
  close(fd);
  return answer;
}

TEST(UapiServerTest, OwnerOnlySocketWithAnyUmask) {
  namespace fs = std::filesystem;
  testing::Lab lab;
  testing::Node& a = lab.add("10.0.0.1");
  char dirTemplate[] = "/tmp/kelvor-uapi-test-XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  fs::path dir = dirTemplate;
  std::string path = (dir / "kwt0.sock").string();
  mode_t old = umask(0);  // the most permissive a process could run with
  auto server = UapiServer::start(*a.dev, path);
  umask(old);
  ASSERT_TRUE(server.ok()) << server.error().message();
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  EXPECT_EQ(askServer(path, "get=1\n\n"), a.dev->ipcGet() + "\n");
  (*server)->stop();
  EXPECT_FALSE(fs::exists(path));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kelvor::wg
