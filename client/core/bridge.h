// Bridge: the window shell's link between the page and the application object, a small HTTP
// server on the loopback address. It serves the embedded page, runs the page's calls of bound
// operations (POST /bridge/call) and streams events to the page (GET /bridge/events, server-sent
// events). One random 32-byte secret per start guards every call and the event stream; Host and
// Origin checks keep other sites' pages (and rebound DNS names) out of everything it serves.
// The program may run as root, so the loopback address is no boundary by itself: only
// connections from root, this process's own user and the users named in the options are
// served at all (the page carries the secret), and a request body must state its length and
// fit the limit; both are settled from the headers, before any body is read.
//
// Threads: calls run on the server's worker threads, several at a time, each straight into the
// operation table. emit() may be called from any thread; events reach every connected stream in
// the order they were emitted; a "desktop-open" sent while the window is hidden, or shown again
// but its page not yet subscribed, also reaches the next stream that opens. Window commands
// are handed to the frame set with setFrame.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/core/app.h"
#include "platform/process.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace kelvor::core {

class OperationTable;  // client/core/operations.h

struct BridgeOptions {
  std::string host = "127.0.0.1";  // loopback only; the Host check compares against it
  int port = 0;                    // 0 takes any free port
  // Worker threads. Each open event stream holds one for as long as it stays open, and a long
  // operation (a connect, a route test) holds one until it answers.
  int threads = 24;
  // Event streams open at once; further ones are refused (503) so that calls keep threads.
  size_t maxStreams = 8;
  // Events queued for one stream that does not read; beyond it the stream is closed and the
  // page's event source reconnects.
  size_t maxQueuedEvents = 4096;
  size_t maxBodyBytes = 1 << 20;
  // Users served besides root and this process's own user: the desktop user, whose browser
  // shows the page.
  std::vector<platform::UserId> users;
};

class Bridge final : public WindowShell {
 public:
  Bridge(App& app, const OperationTable& ops, BridgeOptions options = {});
  ~Bridge() override;  // stop()s
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Binds the address and starts serving on a thread of its own. An error when the address
  // cannot be bound; start may be called once.
  Error start();
  // Ends every event stream, stops accepting and waits for running calls to answer. Events
  // emitted afterwards are dropped. Safe to call twice.
  void stop();

  int port() const { return port_; }
  const std::string& host() const { return options_.host; }
  // "http://127.0.0.1:<port>/": the page.
  std::string url() const;
  // The per-start secret, 64 lower-case hex characters.
  const std::string& secret() const { return secret_; }

  // Window commands go to this frame (the native window or the browser standing in for it);
  // without one they do nothing. Set before start; the frame must outlive the bridge's use.
  void setFrame(WindowShell* frame) { frame_.store(frame); }

  // WindowShell.
  void emit(std::string_view event, const std::string* payloadJSON) override;
  void show() override;
  void hide() override;
  void minimize() override;
  void unminimize() override;
  void toggleMaximize() override;
  void setAlwaysOnTop(bool on) override;
  void quit() override;

  // Number of event streams connected now (tests, diagnostics).
  size_t streamCount() const;

 private:
  struct Stream;

  void routes();
  // The checks made from the request's headers alone, before its body is read: who connected,
  // Host and Origin, the body's length, and the secret on the bridge's own paths. False, with
  // the refusal in `res`, when the request must go no further.
  bool allowed(const httplib::Request& req, httplib::Response& res) const;
  bool admittedPeer(const httplib::Request& req) const;
  bool authorized(std::string_view secret) const;
  void serveAsset(const httplib::Request& req, httplib::Response& res);
  void serveCall(const httplib::Request& req, httplib::Response& res);
  void serveEvents(const httplib::Request& req, httplib::Response& res);
  Json pageConfig() const;
  // The window is on screen again: its page will subscribe anew.
  void windowShown();

  App& app_;
  const OperationTable& ops_;
  const BridgeOptions options_;
  const std::string secret_;
  std::string page_;  // index.html with the configuration block; written by start, then read-only
  std::unique_ptr<httplib::Server> server_;
  std::thread serverThread_;
  std::atomic<int> port_{0};
  std::atomic<WindowShell*> frame_{nullptr};
  std::atomic<bool> started_{false};

  // Event streams. The frame of each event is built once and shared by every stream.
  mutable std::mutex streamsMu_;
  std::condition_variable streamsCv_;
  std::set<std::shared_ptr<Stream>> streams_;  // guarded by streamsMu_
  bool stopping_ = false;                      // guarded by streamsMu_
  // A hidden window's page is gone, and the page of the window shown again subscribes only
  // once it has loaded: a "desktop-open" sent from the hiding until that page's stream opens
  // (the click on a notice shows the window, then names what to open) is kept for that stream.
  bool windowHidden_ = false;                    // guarded by streamsMu_
  bool awaitingPage_ = false;                    // guarded by streamsMu_
  std::shared_ptr<const std::string> keptOpen_;  // guarded by streamsMu_
};

}  // namespace kelvor::core
