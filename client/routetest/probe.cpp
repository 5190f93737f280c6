/*
 * Tests one route with a WireGuard device that exists only for the call, built over packetTUN and
 * pathBind and driven through its text configuration interface. probePath configures and starts
 * the device and sends a handshake initiation. It then polls ipcGet until a handshake time
 * appears, writes the prebuilt requests into the tunnel on a fixed schedule, and reads replies
 * back until a window closes. acceptReply picks the request a reply answers, if any; small echoes
 * give round-trip samples, while large and DNS replies only count. classify turns samples and
 * counters into a verdict, and stop gives each early failure its state and reason.
 */
#include "client/routetest/probe.h"

#include <openssl/rand.h>

#include <algorithm>

#include "client/routes/probe.h"
#include "client/routetest/packet_tun.h"
#include "client/routetest/packets.h"
#include "client/routetest/path_bind.h"
#include "internal/base/encoding.h"
#include "wireguard/device.h"
#include "wireguard/keys.h"

namespace kelvor::routetest {

namespace {

using steady = std::chrono::steady_clock;
using routes::pathResult;

// "a.b.c.d/n" with n from 0 to 32.
std::optional<IPv4> prefixAddress(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view bits = s.substr(slash + 1);
  // The prefix length must be one or two digits without a leading zero: "0" and "32" pass, while
  // "07", "033" and "" fail. With at most two digits, stoi cannot overflow.
  if (bits.empty() || bits.size() > 2 || (bits.size() == 2 && bits[0] == '0')) return std::nullopt;
  for (char c : bits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  if (std::stoi(std::string(bits)) > 32) return std::nullopt;
  return parseIPv4(s.substr(0, slash));
}

std::optional<wg::Key> key32(const std::string& b64) {
  auto raw = base64Decode(b64);
  // An empty string, or a key of the wrong length such as 31 bytes, is rejected as no key.
  if (!raw.ok() || raw->size() != wg::kKeySize) return std::nullopt;
  wg::Key k;
  std::copy(raw->begin(), raw->end(), k.begin());
  // The decoded bytes are wiped once they are in the key.
  wg::wipe(raw->data(), raw->size());
  return k;
}

bool handshakeDone(wg::Device& device) {
  std::string get = device.ipcGet();
  constexpr std::string_view kKey = "last_handshake_time_sec=";
  size_t at = 0;
  while (at < get.size()) {
    size_t end = get.find('\n', at);
    if (end == std::string::npos) end = get.size();
    std::string_view line(get.data() + at, end - at);
    // Any such line with a nonzero value means a handshake completed. The last line is read even
    // without a trailing newline, because end falls back to the string's size.
    if (line.starts_with(kKey) && line != "last_handshake_time_sec=0") return true;
    at = end + 1;
  }
  return false;
}

// The 34 packets of a test in sending order: per round a small echo, on even rounds a large
// one, every fifth round a DNS query (8.8.8.8 when the round leaves 5 over 10, else 1.1.1.1).
std::vector<probeRequest> buildRequests(const IPv4& src, const IPv4& server, const Bytes& nonce) {
  std::vector<probeRequest> out;
  // Rounds m = 0..19 give 20 small echoes with ids 1..20, 10 large ones (even m) with ids
  // 101..119, and 4 DNS queries (m = 0, 5, 10, 15) with ids 201..216, so the three id ranges never
  // overlap.
  for (int m = 0; m < kSmallEchoes; ++m) {
    auto echo = [&](uint16_t id, size_t size, probeRequest::Kind kind) {
      probeRequest r;
      r.packet = echoRequest(src, server, id, size, nonce);
      r.target = server;
      r.proto = kProtoICMP;
      r.id = id;
      r.nonce = nonce;
      r.kind = kind;
      out.push_back(std::move(r));
    };
    echo(static_cast<uint16_t>(m + 1), kSmallSize, probeRequest::Kind::kEcho);
    if (m % 2 == 0) echo(static_cast<uint16_t>(m + 101), kLargeSize, probeRequest::Kind::kLarge);
    if (m % 5 == 0) {
      probeRequest r;
      r.target = m % 10 == 5 ? kResolverGoogle : kResolverCloudflare;
      r.id = static_cast<uint16_t>(m + 201);
      r.packet = dnsRequest(src, r.target, r.id);
      r.proto = kProtoUDP;
      r.kind = probeRequest::Kind::kDNS;
      out.push_back(std::move(r));
    }
  }
  return out;
}

}  // namespace

void classify(pathResult& r, std::vector<double> samples) {
  // summarizeProbe gets its own vector, so whatever it does to its argument leaves samples intact
  // for the percentile below.
  std::vector<double> copy = samples;
  routes::entryProbe p = routes::summarizeProbe(copy, r.Sent, systemClock().now());
  r.RTT = p.RTT;
  r.Loss = p.Loss;
  r.Jitter = p.Jitter;
  const size_t n = samples.size();
  r.Received = static_cast<int>(n);
  if (n > 0) {
    std::sort(samples.begin(), samples.end());
    // Nearest-rank 95th percentile, at index ceil(0.95 n) - 1. For n = 20, (1900 + 99) / 100 = 19,
    // so P95 is the 19th smallest sample; for n = 1 it is the only sample.
    r.P95 = samples[(95 * n + 99) / 100 - 1];
  }
  struct verdict {
    const char* state;
    const char* reason;
  };
  verdict v;
  // The checks run in order, so the reason names the first layer that failed: handshake, then any
  // small echo, then large echoes, then DNS. A pass needs every request of each kind answered,
  // jitter within kPassJitterMs, and P95 no more than kPassSpikeMs above RTT.
  if (!r.Handshake) {
    v = {"failed", "No WireGuard reply from this PC."};
  } else if (n == 0) {
    v = {"failed", "Handshake succeeded, but tunnel data did not return."};
  } else if (r.LargeReceived == 0) {
    v = {"failed", "Small packets return; large packets fail. Packet-size problem suspected."};
  } else if (r.DNSReceived == 0) {
    v = {"failed", "Tunnel responds, but internet UDP/DNS did not return."};
  } else if (r.Received == r.Sent && r.LargeReceived == r.LargeSent && r.DNSReceived == r.DNSSent &&
             r.Jitter <= kPassJitterMs && r.P95 - r.RTT <= kPassSpikeMs) {
    v = {"passed", "Short tunnel and internet UDP test passed."};
  } else {
    v = {"unstable", "Loss or ping spikes during the short test."};
  }
  r.State = v.state;
  r.Reason = v.reason;
}

pathResult probePath(const Context& ctx, const std::string& privateKey, const probeDevice& dev,
                     const routes::planRoute& route, const probeTiming& timing,
                     const Clock& clock) {
  pathResult r;
  // A route without a mode is reported as "iran".
  r.Mode = route.Mode.empty() ? "iran" : route.Mode;
  r.At = unixSeconds(clock.now());
  r.Endpoint = route.Endpoint;
  r.ExitKey = route.ExitPubkey;
  // A step that stops the test early; a cancelled context turns it into "cancelled".
  auto stop = [&](const char* reason) {
    if (ctx.done()) {
      r.State = "cancelled";
      r.Reason = "Test cancelled.";
    } else {
      r.State = "failed";
      r.Reason = reason;
    }
    return r;
  };
  if (ctx.done()) return stop("Test cancelled.");

  auto priv = key32(privateKey);
  auto peerKey = key32(route.ExitPubkey);
  if (!priv || !peerKey) return stop("Invalid tunnel identity.");

  std::optional<IPv4> src;
  for (const auto& a : dev.Address) {
    if ((src = prefixAddress(a))) break;
  }
  auto server = parseIPv4(dev.ServerAddress);
  if (!src || !server) return stop("Invalid tunnel address.");

  auto tunOwned = std::make_unique<packetTUN>();
  packetTUN* tun = tunOwned.get();
  wg::DeviceOptions opts;  // no log: a test's device stays silent
  wg::Device device(std::move(tunOwned), std::make_unique<pathBind>(), opts);
  // Closes the device on every return from here on, early stops included.
  struct closer {
    wg::Device& d;
    ~closer() { d.close(); }
  } closeOnReturn{device};

  // Only the server's tunnel address and the two resolvers may pass through the peer, each as a
  // /32.
  std::string conf = "private_key=" + wg::keyToHex(*priv) +
                     "\npublic_key=" + wg::keyToHex(*peerKey) + "\nendpoint=" + route.Endpoint +
                     "\nallowed_ip=" + ipv4String(*server) +
                     "/32\nallowed_ip=1.1.1.1/32\nallowed_ip=8.8.8.8/32\n";
  // The private key is wiped as soon as it is in the text, and the text is wiped right after
  // ipcSet, whether or not that succeeded.
  wg::wipe(*priv);
  Error configured = device.ipcSet(conf);
  wg::wipe(conf.data(), conf.size());
  if (configured) return stop("Could not configure tunnel test.");
  if (device.up()) return stop("Could not start tunnel test.");
  auto peer = device.lookupPeer(*peerKey);
  if (!peer) return stop("Missing tunnel peer.");
  if (peer->sendHandshakeInitiation()) return stop("Could not send tunnel handshake.");

  const auto handshakeBy = steady::now() + timing.handshakeWait;
  // On timeout, the result is classified with no samples and Handshake still false, which yields
  // "No WireGuard reply from this PC." with nothing sent. A poll sleep ended by cancellation stops
  // as cancelled.
  while (!handshakeDone(device)) {
    if (steady::now() >= handshakeBy) {
      classify(r, {});
      return r;
    }
    if (ctx.sleep(timing.handshakePoll)) return stop("Test cancelled.");
  }
  r.Handshake = true;

  Bytes nonce(kNonceSize);
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    return stop("Could not initialize test.");
  }
  std::vector<probeRequest> reqs = buildRequests(*src, *server, nonce);
  std::vector<double> samples;

  const auto start = steady::now();
  // With the defaults, 34 requests at 120 ms spacing end at 4080 ms and the window at 5580 ms. The
  // last request, sent at start plus 34 spacings, gets exactly replyDeadline for its reply.
  const steady::time_point windowEnd =
      start + static_cast<int>(reqs.size()) * timing.spacing + timing.replyDeadline;
  steady::time_point nextTick = start + timing.spacing;
  size_t next = 0;
  for (;;) {
    auto now = steady::now();
    if (now >= windowEnd) break;
    if (ctx.done()) return stop("Test cancelled.");
    // nextTick advances by a fixed step, so a loop that fell behind sends each overdue request on
    // successive passes without waiting, and the schedule stays anchored to start.
    if (next < reqs.size() && now >= nextTick) {
      probeRequest& q = reqs[next++];
      q.sent = steady::now();
      tun->send(q.packet);
      (q.kind == probeRequest::Kind::kEcho    ? r.Sent
       : q.kind == probeRequest::Kind::kLarge ? r.LargeSent
                                              : r.DNSSent)++;
      nextTick += timing.spacing;
      continue;
    }
    // Wake for the next tick, the window's end, or at the latest to look at the context.
    auto until = std::min(next < reqs.size() ? nextTick : windowEnd, windowEnd);
    // duration_cast truncates, so the extra millisecond keeps the wake from landing just before
    // the tick. For example, 3.4 ms left gives a 4 ms wait, and 57 ms left is capped at 20 ms.
    auto wait = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(until - now) +
                               std::chrono::milliseconds(1),
                           std::chrono::milliseconds(1), std::chrono::milliseconds(20));
    // A reply's time is when the device handed it over, not when this thread woke for it.
    auto pkt = tun->receiveWritten(wait);
    if (!pkt) continue;
    auto at = pkt->at;
    auto i = acceptReply(pkt->packet, *src, reqs, at, timing.replyDeadline);
    if (!i) continue;
    const probeRequest& q = reqs[*i];
    // Only small echoes feed the timing samples, converted from microseconds to milliseconds;
    // large echoes and DNS replies only raise their counters.
    if (q.kind == probeRequest::Kind::kEcho) {
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(at - q.sent).count();
      samples.push_back(static_cast<double>(us) / 1000.0);
    } else if (q.kind == probeRequest::Kind::kLarge) {
      r.LargeReceived++;
    } else {
      r.DNSReceived++;
    }
  }
  classify(r, std::move(samples));
  return r;
}

}  // namespace kelvor::routetest
