// The cost of the pooled call (a health check, then the request, over kept connections)
// against a lone request to a known address, on loopback with real TLS; and pooled calls per
// second from 8 threads.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "client/api/client.h"
#include "client/api/server_info.h"
#include "devservice/tls.h"
#include "internal/base/json.h"

using namespace kelvor;
using Clock = std::chrono::steady_clock;

namespace {

struct Server {
  explicit Server(const dev::tlsIdentity& id) {
    X509* cert = dev::parseCertificate(id.certPEM);
    EVP_PKEY* key = dev::parsePrivateKey(id.keyPEM);
    svr = std::make_unique<httplib::SSLServer>(cert, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    // Small answers written in two records must not wait for a delayed acknowledgement.
    svr->set_tcp_nodelay(true);
    svr->set_keep_alive_max_count(1000000);
    svr->Get("/api/health", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"ok":true})", "application/json");
    });
    svr->Get("/api/me", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"username":"bench","can_connect":true})", "application/json");
    });
    port = svr->bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { svr->listen_after_bind(); });
    while (!svr->is_running()) std::this_thread::yield();
  }
  ~Server() {
    api::closeIdleConnections();
    svr->stop();
    thread.join();
  }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port); }
  std::unique_ptr<httplib::SSLServer> svr;
  int port = 0;
  std::thread thread;
};

double perCallMicros(int n, const std::function<void()>& fn) {
  fn();  // the first call opens the connection
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) fn();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / n;
}

}  // namespace

int main() {
  auto id = dev::makeIdentity();
  if (!id) return 1;
  Server a(*id), b(*id);
  api::setServersForTest(api::serverInfo{a.base(), {b.base()}, id->pin, ""});

  const int n = 500;
  Json out;
  auto lone1 = [&] {
    if (api::callAt(Context(), a.base(), "GET", "/api/me", "t", nullptr, &out)) std::abort();
  };
  auto pooled1 = [&] {
    if (api::call(Context(), "GET", "/api/me", "t", nullptr, &out)) std::abort();
  };
  // Rounds alternate and the best of each is kept: the machine is shared, and a slow moment
  // must not land on one side only.
  double lone = 1e18, pooled = 1e18;
  for (int round = 0; round < 5; ++round) {
    lone = std::min(lone, perCallMicros(n, lone1));
    pooled = std::min(pooled, perCallMicros(n, pooled1));
  }
  std::printf("lone request: %.1f us, pooled call: %.1f us, ratio pooled/lone: %.2f\n", lone,
              pooled, pooled / lone);

  const int threads = 8;
  const auto span = std::chrono::seconds(3);
  std::atomic<long> calls{0}, failures{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      Json o;
      while (!stop) {
        if (api::call(Context(), "GET", "/api/me", "t", nullptr, &o)) {
          ++failures;
        } else {
          ++calls;
        }
      }
    });
  }
  std::this_thread::sleep_for(span);
  stop = true;
  for (auto& w : workers) w.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("pooled calls from %d threads: %.0f calls/s (%ld failed)\n", threads, calls / secs,
              failures.load());
  return failures == 0 ? 0 : 1;
}
