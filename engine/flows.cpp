/*
 * Implements the flows and their table. A worker hands its sockets to attach() so that close()
 * from another thread can shut them down, and takes them back with detach() before closing them
 * itself. The table gives out snapshots, and when a flow is removed it adds that flow's byte
 * counts to the running totals.
 */
#include "engine/flows.h"

#include <openssl/rand.h>
#include <sys/socket.h>

namespace kelvor::engine {

void Flow::close(bool reset) {
  // Set before taking the lock, so closed() reads true even while attach() or detach() holds it.
  closed_.store(true);
  std::lock_guard lock(mu_);
  for (int fd : {appFd_, outFd_}) {
    if (fd < 0) continue;
    if (reset) {
      // A zero linger time makes the later close of this socket send a reset instead of an orderly
      // end.
      linger l{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    // The socket is shut down rather than closed: the worker wakes from its blocked calls and
    // still owns the descriptor.
    shutdown(fd, SHUT_RDWR);
  }
}

void Flow::attach(int appFd, int outFd) {
  std::lock_guard lock(mu_);
  appFd_ = appFd;
  outFd_ = outFd;
}

void Flow::detach() {
  std::lock_guard lock(mu_);
  appFd_ = outFd_ = -1;
}

std::shared_ptr<Flow> FlowTable::add(std::shared_ptr<Flow> f) {
  std::lock_guard lock(mu_);
  flows_[f->id] = f;
  return f;
}

void FlowTable::remove(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = flows_.find(id);
  if (it == flows_.end()) return;
  endedUp_ += it->second->upload.load();
  endedDown_ += it->second->download.load();
  flows_.erase(it);
}

std::vector<std::shared_ptr<Flow>> FlowTable::list() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Flow>> out;
  for (const auto& [id, f] : flows_) out.push_back(f);
  return out;
}

std::shared_ptr<Flow> FlowTable::get(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = flows_.find(id);
  return it == flows_.end() ? nullptr : it->second;
}

int FlowTable::closeWhere(const std::function<bool(const Flow&)>& pred, bool reset) {
  int n = 0;
  // Walks a snapshot, so close() runs without the table's lock; flows added in the meantime are
  // not looked at.
  for (const auto& f : list()) {
    if (pred(*f)) {
      f->close(reset);
      n++;
    }
  }
  return n;
}

std::string newFlowId() {
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  // Sets the version nibble to 4 and the top two bits of byte 8 to 10, the layout of a random
  // UUID.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 16; i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += hex[b[i] >> 4];
    s += hex[b[i] & 15];
  }
  return s;
}

}  // namespace kelvor::engine
