// The Linux TUN adapter (IFF_TUN | IFF_NO_PI): creates or attaches the named interface, sets its
// MTU, and reads packets in batches (one blocking read, then whatever else is already queued).
// When the interface is deleted (also with its namespace), reads fail: a link-event socket
// tells, since a TUN descriptor whose interface vanished does not wake a waiting poll.
//
// With offloads (the default where the system has virtio headers on TUN) the system hands us TCP
// and UDP super-packets, which read cuts into MTU-sized packets, and write merges the packets of
// one flow in a batch into one frame. Without them every packet crosses on its own.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "internal/base/encoding.h"
#include "wireguard/offload.h"
#include "wireguard/packet_device.h"

namespace kelvor::wg {

// How to open a TUN adapter (IFF_TUN | IFF_NO_PI), and what the system agreed to.
struct TunOpenOptions {
  bool offloads = true;      // ask for the virtio header and segmentation offload
  bool nonBlocking = false;  // the descriptor reads and writes without waiting
  bool multiQueue = false;   // attachable by further queues, where the system can
  // Fail when the system keeps another frame header size than the virtio header we read;
  // otherwise such a refusal is ignored (older systems already use that size).
  bool requireHeaderSize = false;
  const char* what = "TUN";  // names the adapter in errors: "create <what> <name>: ..."
};
struct TunOpened {
  int fd = -1;
  std::string name;         // as the system named it
  short flags = 0;          // the flags it was created with; further queues attach with them
  bool multiQueue = false;  // created with several queues allowed
  bool vnet = false;        // every frame read and written starts with the virtio header
  bool tso = false;         // TCP super-packets come and go whole, checksums left partial
  bool uso = false;         // UDP super-packets may come too
};
// Creates (or attaches to) the named adapter. With offloads, asks for the virtio header, then
// TCP and UDP segmentation, falling back to TCP only, then to the header alone.
Result<TunOpened> openTunAdapter(const std::string& name, const TunOpenOptions& opts);
// Attaches one more queue to an adapter opened with several queues allowed, with the flags it
// was created with; the descriptor, or -1 where the system refuses.
int attachTunQueue(const std::string& name, short flags, bool nonBlocking);

// Loads the program that steers the adapter's packets between its bulk queue (0) and its short
// packet queue (1); a descriptor for it, or -1 where the system refuses.
int loadShortPacketSteering();

class LinuxTun : public PacketDevice {
 public:
  // offloads = false keeps every packet whole both ways, as on a system without virtio headers.
  // shortQueue: packets shorter than kShortPacket, TCP excepted, come on a queue of their own
  // (readShort), where the system can steer them; otherwise everything comes through read.
  static Result<std::unique_ptr<LinuxTun>> create(const std::string& name, int mtu,
                                                  bool offloads = true, bool shortQueue = false);
  // Takes over a descriptor that carries adapter frames, one per message (with vnet, each with
  // a virtio header; udp: UDP merging allowed). Tests stand in for the system with a socket pair.
  static Result<std::unique_ptr<LinuxTun>> adopt(int fd, const std::string& name, bool vnet,
                                                 bool udp);
  ~LinuxTun() override;

  Result<size_t> read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                      size_t offset) override;
  Result<size_t> write(std::span<const std::span<const uint8_t>> bufs, size_t offset) override;
  bool hasShortQueue() override { return short_.fd >= 0; }
  Result<size_t> readShort(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                           size_t offset) override;
  Error waitShort() override;
  Result<size_t> takeShort(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                           size_t offset) override;
  Result<int> mtu() override;
  Result<std::string> name() override { return name_; }
  Result<AdapterEvent> nextEvent() override;
  // A whole super-packet fits in one batch.
  size_t batchSize() override { return vnet_ ? 64 : 32; }
  Error close() override;

  // Frames carry virtio headers; segmentation (TCP, and UDP) offload is on.
  bool virtioHeaders() const { return vnet_; }
  bool tcpOffload() const { return tso_; }
  bool udpOffload() const { return uso_; }
  // Frames from the system refused as malformed and dropped.
  uint64_t malformedFrames() const { return malformed_.load(); }

  // IP packets below this length that are not TCP take the short queue: game datagrams, DNS,
  // pings. TCP stays with the bulk, where its segments keep their order.
  static constexpr unsigned kShortPacket = 512;

 private:
  LinuxTun(int fd, int wake, int links, int index, std::string name)
      : wake_(wake), links_(links), index_(index), name_(std::move(name)) {
    main_.fd = fd;
  }
  // One queue's reading side: its descriptor and, with virtio headers, the frame just read and
  // what is left of cutting it. Each queue is read by one thread at a time.
  struct Reader {
    int fd = -1;
    Bytes frame;
    SplitPlan plan;
    size_t next = 0;
  };
  // wait: for the first packet, else return 0 when none is queued.
  Result<size_t> readQueue(Reader& r, std::span<const std::span<uint8_t>> bufs,
                           std::span<size_t> sizes, size_t offset, bool wait = true);
  // Attaches a second queue and steers short packets to it; false (and one queue) where the
  // system cannot.
  bool openShortQueue(short flags);
  static Result<std::unique_ptr<LinuxTun>> wrap(int fd, int index, const std::string& name,
                                                bool vnet, bool tso, bool uso);
  // True when the link socket reports our interface deleted.
  bool interfaceRemoved();
  // Waits until the queue has data; fails when closed or the interface is gone.
  Error waitReadable(const Reader& r);
  Result<size_t> readFrames(Reader& r, std::span<const std::span<uint8_t>> bufs,
                            std::span<size_t> sizes, size_t offset, bool wait);
  Result<size_t> writeFrames(std::span<const std::span<const uint8_t>> bufs, size_t offset);
  // Writes one frame given as pieces; false when the system refused it as malformed.
  Result<bool> writeFrame(std::span<const std::span<const uint8_t>> parts);

  Reader main_;   // the first queue, whose descriptor also takes every write
  Reader short_;  // the short packets' queue; fd -1 when there is none; read under shortMu_
  std::mutex shortMu_;
  const int wake_;   // eventfd: close() wakes blocked reads and event waits
  const int links_;  // rtnetlink socket subscribed to link events
  const int index_;  // our interface index
  const std::string name_;
  std::mutex mu_;
  bool closed_ = false;     // guarded by mu_
  bool announced_ = false;  // guarded by mu_: the "up" event was delivered

  bool vnet_ = false, tso_ = false, uso_ = false;  // fixed once created
  std::atomic<uint64_t> malformed_{0};
};

}  // namespace kelvor::wg
