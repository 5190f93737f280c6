/*
 * Runs test exit servers in process. Each exitServer is a WireGuard device on a memory tunnel:
 * answerLoop turns incoming packets into replies with answerPacket, drops or delays them by the
 * current impairments, and queues them in pending_ under mu_, and deliverLoop sends each reply
 * when it falls due. mu_ also guards impair_, counters_, echoesBySize_ and stopping_. exitSet
 * starts every exit listed in a JSON document, writes their endpoints and keys into plan routes
 * and device records, and registers a device key on all of them.
 */
#include "devservice/exit_server.h"

#include "devservice/exit_bind.h"
#include "internal/base/encoding.h"
#include "wireguard/device.h"
#include "wireguard/memory_device.h"

namespace kelvor::dev {

namespace {

using steady = std::chrono::steady_clock;

Error badField(const char* key) {
  return Error::format("exit: invalid \"%s\"", key);
}

}  // namespace

Result<impairments> impairmentsFromJson(const Json& j) {
  impairments im;
  if (!j.is_object()) return Error::make("exit: impairments must be a JSON object");
  // Absent or null keys keep the default; a value outside 0 to max, such as a loss of 1.5, fails
  // with the key's name.
  auto number = [&](const char* key, double& out, double max) -> Error {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_number() || it->get<double>() < 0 || it->get<double>() > max) return badField(key);
    out = it->get<double>();
    return {};
  };
  auto integer = [&](const char* key, int& out) -> Error {
    // Starts from the current value so an absent key leaves it alone; fractions are cut, so 2.9
    // becomes 2.
    double v = out;
    if (Error e = number(key, v, 1e6)) return e;
    out = static_cast<int>(v);
    return {};
  };
  Error e;
  if ((e = number("delay_ms", im.delayMs, 60000)) ||
      (e = number("jitter_ms", im.jitterMs, 60000)) || (e = number("loss", im.loss, 1)) ||
      (e = integer("drop_every", im.dropEvery)) || (e = integer("spike_every", im.spikeEvery)) ||
      (e = number("spike_ms", im.spikeMs, 60000)) || (e = integer("max_packet", im.maxPacket))) {
    return e;
  }
  if (auto it = j.find("dns"); it != j.end() && !it->is_null()) {
    auto m = it->is_string() ? parseDnsMode(it->get<std::string>()) : std::nullopt;
    if (!m) return badField("dns");
    im.dns = *m;
  }
  if (auto it = j.find("silent"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return badField("silent");
    im.silent = it->get<bool>();
  }
  return im;
}

Json impairmentsToJson(const impairments& im) {
  return Json{
      {"delay_ms", im.delayMs},     {"jitter_ms", im.jitterMs},     {"loss", im.loss},
      {"drop_every", im.dropEvery}, {"spike_every", im.spikeEvery}, {"spike_ms", im.spikeMs},
      {"max_packet", im.maxPacket}, {"dns", dnsModeName(im.dns)},   {"silent", im.silent}};
}

Result<exitSpec> exitSpecFromJson(const Json& j) {
  if (!j.is_object()) return Error::make("exit: not a JSON object");
  exitSpec s;
  auto text = [&](const char* key, std::string& out) -> Error {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) return badField(key);
    out = it->get<std::string>();
    return {};
  };
  std::string server, priv;
  Error e;
  if ((e = text("name", s.name)) || (e = text("listen", s.listen)) ||
      (e = text("advertise", s.advertise)) || (e = text("server_address", server)) ||
      (e = text("private_key", priv))) {
    return e;
  }
  // Only name and listen are required; an empty advertise, server address or key keeps the spec's
  // default.
  if (s.name.empty()) return badField("name");
  if (!routetest::parseIPv4(s.listen)) return badField("listen");
  if (!s.advertise.empty() && !routetest::parseIPv4(s.advertise)) return badField("advertise");
  if (!server.empty()) {
    auto a = routetest::parseIPv4(server);
    if (!a) return badField("server_address");
    s.serverAddress = *a;
  }
  if (!priv.empty()) {
    auto k = wg::keyFromBase64(priv);
    if (!k.ok()) return badField("private_key");
    s.privateKey = *k;
  }
  if (auto it = j.find("port"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer() || it->get<int>() < 0 || it->get<int>() > 65535) {
      return badField("port");
    }
    s.port = it->get<int>();
  }
  if (auto it = j.find("routes"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return badField("routes");
    for (const auto& r : *it) {
      if (!r.is_string()) return badField("routes");
      s.routes.push_back(r.get<std::string>());
    }
  }
  auto im = impairmentsFromJson(j);
  if (!im.ok()) return im.error();
  s.impair = *im;
  return s;
}

Result<std::unique_ptr<exitServer>> exitServer::start(const exitSpec& spec) {
  std::unique_ptr<exitServer> x(new exitServer());
  x->spec_ = spec;
  x->impair_ = spec.impair;
  Bytes seed = randomBytes(8);
  x->rng_.seed(*reinterpret_cast<const uint64_t*>(seed.data()));
  // Without a configured key each start makes a new one, so the exit's public key differs between
  // starts.
  wg::Key priv = spec.privateKey ? *spec.privateKey : wg::generatePrivateKey();
  x->publicKey_ = wg::publicKey(priv);
  auto tun = std::make_unique<wg::MemoryPacketDevice>("kelvor-exit-" + spec.name, 1420, 256);
  auto bind = std::make_unique<exitBind>(spec.listen);
  x->tun_ = tun.get();
  x->bind_ = bind.get();
  x->bind_->setSilent(spec.impair.silent);
  x->device_ = std::make_unique<wg::Device>(std::move(tun), std::move(bind));
  std::string conf =
      "private_key=" + wg::keyToHex(priv) + "\nlisten_port=" + std::to_string(spec.port) + "\n";
  wg::wipe(priv);
  // On failure x is destroyed here; its threads have not started, so the destructor only closes
  // and releases the device.
  if (Error e = x->device_->ipcSet(conf)) return Error::wrap("exit " + spec.name + ": ", e);
  if (Error e = x->device_->up()) return Error::wrap("exit " + spec.name + ": ", e);
  // Read back from the device once it is up, so endpoint() reports the port the device holds.
  x->port_ = x->device_->listenPort();
  // Both threads start last and hold a raw pointer to x; the destructor joins them before anything
  // they use goes away.
  x->answerThread_ = std::thread([p = x.get()] { p->answerLoop(); });
  x->deliverThread_ = std::thread([p = x.get()] { p->deliverLoop(); });
  return x;
}

exitServer::~exitServer() {
  {
    std::lock_guard lock(mu_);
    // Set under mu_ and notified so that deliverLoop, waiting on cv_, wakes and returns.
    stopping_ = true;
    cv_.notify_all();
  }
  // Closing the device ends a send that waits for room; answerLoop notices stopping_ within its
  // 200 ms receive timeout.
  if (device_) device_->close();
  if (answerThread_.joinable()) answerThread_.join();
  if (deliverThread_.joinable()) deliverThread_.join();
  // Reset only after both joins, since tun_ and bind_ point into the device.
  device_.reset();
}

std::string exitServer::publicKey() const {
  return wg::keyToBase64(publicKey_);
}

std::string exitServer::endpoint() const {
  return (spec_.advertise.empty() ? spec_.listen : spec_.advertise) + ":" + std::to_string(port_);
}

bool exitServer::serves(const Json& route) const {
  if (!route.is_object()) return false;
  // With no route list, the route's exit field must equal the name; with a list, only the route's
  // id counts.
  if (spec_.routes.empty()) return route.value("exit", std::string()) == spec_.name;
  std::string id = route.value("id", std::string());
  for (const auto& r : spec_.routes) {
    if (r == id) return true;
  }
  return false;
}

Error exitServer::addDevice(const wg::Key& devicePublicKey, const std::string& addressPrefix) {
  // A registration again moves the address to this key, as the service's own table does.
  return device_->ipcSet("public_key=" + wg::keyToHex(devicePublicKey) +
                         "\nreplace_allowed_ips=true\nallowed_ip=" + addressPrefix + "\n");
}

void exitServer::setImpairments(const impairments& im) {
  std::lock_guard lock(mu_);
  impair_ = im;
  // Echo counts restart, so drop_every and spike_every count from the change.
  echoesBySize_.clear();
  bind_->setSilent(im.silent);
}

Json exitServer::describe() {
  std::lock_guard lock(mu_);
  Json counters = Json::object();
  for (const auto& [k, v] : counters_) counters[k] = v;
  return Json{{"name", spec_.name},
              {"public_key", publicKey()},
              {"endpoint", endpoint()},
              {"server_address", routetest::ipv4String(spec_.serverAddress)},
              {"impairments", impairmentsToJson(impair_)},
              {"counters", counters}};
}

// Called with mu_ held. The checks run in order: size, random loss, then the per-size echo count,
// so a packet lost earlier does not advance that count.
std::optional<double> exitServer::decideLocked(const exitAnswer& a) {
  const impairments& im = impair_;
  if (im.maxPacket > 0 && a.requestSize > static_cast<size_t>(im.maxPacket)) {
    counters_["dropped_size"]++;
    return std::nullopt;
  }
  if (im.loss > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < im.loss) {
    counters_["dropped_loss"]++;
    return std::nullopt;
  }
  double delay = im.delayMs;
  if (a.kind == packetKind::kEcho) {
    int n = ++echoesBySize_[a.requestSize];
    // With drop_every 3, the third, sixth and every further third echo of one request size are
    // dropped.
    if (im.dropEvery > 0 && n % im.dropEvery == 0) {
      counters_["dropped_loss"]++;
      return std::nullopt;
    }
    // With spike_every 2, a delay of 100 and a spike of 500, every second echo of a size waits 600
    // ms before jitter.
    if (im.spikeEvery > 0 && n % im.spikeEvery == 0) delay += im.spikeMs;
  }
  if (im.jitterMs > 0)
    delay += std::uniform_real_distribution<double>(-im.jitterMs, im.jitterMs)(rng_);
  // Jitter may push the delay below zero; such replies are due at once.
  return std::max(0.0, delay);
}

void exitServer::answerLoop() {
  for (;;) {
    // The timeout lets the loop check stopping_ at least every 200 ms when nothing arrives.
    auto pkt = tun_->receive(std::chrono::milliseconds(200));
    std::unique_lock lock(mu_);
    if (stopping_) return;
    if (!pkt) continue;
    exitAnswer a = answerPacket(*pkt, spec_.serverAddress, impair_.dns);
    // Every packet is counted before impairments, including those that get no reply.
    counters_[a.kind == packetKind::kEcho  ? "echo_requests"
              : a.kind == packetKind::kDNS ? "dns_queries"
                                           : "other_packets"]++;
    if (a.reply.empty()) continue;
    auto delay = decideLocked(a);
    if (!delay) continue;
    auto due = steady::now() + std::chrono::microseconds(static_cast<int64_t>(*delay * 1000));
    pending_.emplace(due, std::move(a.reply));
    // Wakes deliverLoop, which may be sleeping until a later due time.
    cv_.notify_all();
  }
}

void exitServer::deliverLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopping_) return;
    if (pending_.empty()) {
      // There is no predicate: after any wake-up the loop checks stopping_ and pending_ again.
      cv_.wait(lock);
      continue;
    }
    // pending_ is keyed by due time and served from its first entry.
    auto due = pending_.begin()->first;
    if (steady::now() < due) {
      cv_.wait_until(lock, due);
      continue;
    }
    Bytes p = std::move(pending_.begin()->second);
    pending_.erase(pending_.begin());
    counters_["answers"]++;
    // The lock is released during send so that answerLoop and setImpairments are not held up while
    // the device waits for room.
    lock.unlock();
    tun_->send(std::move(p));  // waits for room; fails only once the device closed
    lock.lock();
  }
}

Result<std::unique_ptr<exitSet>> exitSet::start(const Json& doc) {
  auto set = std::make_unique<exitSet>();
  if (!doc.is_object() || !doc.contains("exits") || !doc["exits"].is_array()) {
    return Error::make("exits: expected {\"exits\": [...]}");
  }
  for (const auto& j : doc["exits"]) {
    auto spec = exitSpecFromJson(j);
    if (!spec.ok()) return spec.error();
    // A duplicate name fails before its exit starts; exits already started are destroyed along
    // with set.
    if (set->find(spec->name)) return Error::format("exit %s: named twice", spec->name.c_str());
    auto x = exitServer::start(*spec);
    if (!x.ok()) return x.error();
    set->exits_.push_back(std::move(*x));
  }
  return set;
}

exitServer* exitSet::find(const std::string& name) {
  for (auto& x : exits_) {
    if (x->spec().name == name) return x.get();
  }
  return nullptr;
}

void exitSet::fillPlan(Json& plan) {
  if (!plan.contains("routes") || !plan["routes"].is_array()) return;
  for (auto& r : plan["routes"]) {
    for (auto& x : exits_) {
      // The first exit in document order that serves a route sets it; routes that no exit serves
      // stay unchanged.
      if (!x->serves(r)) continue;
      r["endpoint"] = x->endpoint();
      r["exit_pubkey"] = x->publicKey();
      break;
    }
  }
}

void exitSet::fillDevice(Json& device) {
  // Only the first exit describes the device; with no exits the record is left as it is.
  if (exits_.empty()) return;
  device["endpoint"] = exits_[0]->endpoint();
  device["server_public_key"] = exits_[0]->publicKey();
  device["server_address"] = routetest::ipv4String(exits_[0]->spec().serverAddress);
}

Error exitSet::addDevice(const wg::Key& devicePublicKey, const std::string& addressPrefix) {
  for (auto& x : exits_) {
    // Stops at the first failure, leaving the key registered on the exits before it.
    if (Error e = x->addDevice(devicePublicKey, addressPrefix)) {
      return Error::wrap("exit " + x->spec().name + ": add device: ", e);
    }
  }
  return {};
}

Json exitSet::describe() {
  Json out = Json::array();
  for (auto& x : exits_) out.push_back(x->describe());
  return out;
}

}  // namespace kelvor::dev
