// Test helper standing for an app's traffic, copied under the name of the app it plays:
//   tcp <address> <port> <host> <path>: one HTTP request for /<path> naming <host>, held open
//     until the other side ends it (a launcher's download, a browser's page);
//   udp <address> <port>: one small datagram every 100 ms from one socket, until ended (a
//     game's flow).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string mode = argv[1];
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[3])));
  if (inet_pton(AF_INET, argv[2], &to.sin_addr) != 1) return 2;
  if (mode == "udp" && argc == 4) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return 1;
    const char msg[] = "kelvor-lab";
    for (;;) {
      (void)::sendto(fd, msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      ::usleep(100 * 1000);
    }
  }
  if (mode != "tcp" || argc != 6) return 2;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return 1;
  std::string req = std::string("GET /") + argv[5] + " HTTP/1.1\r\nHost: " + argv[4] +
                    "\r\nUser-Agent: kelvor-lab\r\n\r\n";
  if (::send(fd, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size())) return 1;
  char buf[4096];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  return 0;
}
