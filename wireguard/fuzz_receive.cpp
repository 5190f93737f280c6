// Fuzz target: any datagram reaching the device, in any state. Two devices are joined by an
// in-process bind; a handshake and some traffic put real sessions in place, and each input
// is either raw bytes or a captured valid message mutated by the input.
#include <cstdint>
#include <cstring>
#include <mutex>

#include "wireguard/device.h"
#include "wireguard/memory_device.h"

using namespace kelvor;
using namespace kelvor::wg;

namespace {

class LoopBind : public Bind {
 public:
  Device* peer = nullptr;
  Endpoint self;
  std::mutex mu;
  std::vector<Bytes> captured;  // guarded by mu

  Result<Opened> open(uint16_t) override { return Opened{{}, {}, self.port()}; }
  Error close() override { return {}; }
  Error setMark(uint32_t) override { return {}; }
  Error send(std::span<const std::span<const uint8_t>> bufs, const Endpoint&) override {
    for (auto b : bufs) {
      Bytes copy(b.begin(), b.end());
      {
        std::lock_guard lock(mu);
        if (captured.size() < 64) captured.push_back(copy);
      }
      if (peer != nullptr) peer->receiveDatagram(copy.data(), copy.size(), self);
    }
    return {};
  }
  Result<Endpoint> parseEndpoint(std::string_view text) override { return wg::parseEndpoint(text); }
  size_t batchSize() override { return 1; }
};

struct World {
  MemoryPacketDevice* tunA;
  MemoryPacketDevice* tunB;
  LoopBind* bindA;
  LoopBind* bindB;
  std::unique_ptr<Device> a, b;
  Endpoint fromB;

  World() {
    auto ta = std::make_unique<MemoryPacketDevice>("a", 1420, 1 << 20);
    auto tb = std::make_unique<MemoryPacketDevice>("b", 1420, 1 << 20);
    auto ba = std::make_unique<LoopBind>();
    auto bb = std::make_unique<LoopBind>();
    tunA = ta.get();
    tunB = tb.get();
    bindA = ba.get();
    bindB = bb.get();
    ba->self = parseEndpoint("127.0.0.1:1001").value();
    bb->self = parseEndpoint("127.0.0.1:1002").value();
    fromB = bb->self;
    DeviceOptions opts;
    opts.timerThread = false;
    a = std::make_unique<Device>(std::move(ta), std::move(ba), opts);
    b = std::make_unique<Device>(std::move(tb), std::move(bb), opts);
    bindA->peer = b.get();
    bindB->peer = a.get();
    Key ka = generatePrivateKey(), kb = generatePrivateKey();
    (void)a->ipcSet("private_key=" + keyToHex(ka) + "\npublic_key=" + keyToHex(publicKey(kb)) +
                    "\nendpoint=127.0.0.1:1002\nallowed_ip=10.0.0.2/32\n");
    (void)b->ipcSet("private_key=" + keyToHex(kb) + "\npublic_key=" + keyToHex(publicKey(ka)) +
                    "\nendpoint=127.0.0.1:1001\nallowed_ip=10.0.0.1/32\n");
    (void)a->up();
    (void)b->up();
    // b starts a session and sends traffic; a answers, so both hold live keypairs.
    (void)b->lookupPeer(publicKey(ka))->sendHandshakeInitiation();
    Bytes ping(60, 0);
    ping[0] = 0x45;
    ping[3] = 60;
    ping[12] = 10, ping[15] = 2, ping[16] = 10, ping[19] = 1;
    tunB->send(ping);
    (void)tunA->receive(std::chrono::seconds(2));
  }
};

World& world() {
  static World* w = new World();  // lives for the whole run
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = world();
  if (size == 0) return 0;
  Bytes msg;
  uint8_t mode = data[0];
  data++;
  size--;
  std::vector<Bytes> captured;
  {
    std::lock_guard lock(w.bindB->mu);
    captured = w.bindB->captured;
  }
  if (mode < 128 || captured.empty()) {
    msg.assign(data, data + size);
  } else {
    // A valid message from b, flipped by the input bytes and cut or grown to the input length.
    msg = captured[mode % captured.size()];
    for (size_t i = 0; i < size && i < msg.size(); i++) msg[i] ^= data[i];
    if (size > 0 && size < msg.size() && (mode & 1)) msg.resize(size);
  }
  w.a->receiveDatagram(msg.data(), msg.size(), w.fromB);
  while (w.tunA->receive(std::chrono::milliseconds(0))) {
  }
  return 0;
}
