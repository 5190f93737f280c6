// Micro-benchmarks of the device's hot primitives: sealing and opening one full-size transport
// payload, and building and consuming a handshake initiation.
#include <benchmark/benchmark.h>

#include "wireguard/aead.h"
#include "wireguard/chacha_lanes.h"
#include "wireguard/messages.h"
#include "wireguard/noise.h"
#include "wireguard/poly_lanes.h"

using namespace kelvor::wg;

// Which lanes this processor runs, beside the figures: the batch rows differ by them, so figures
// from different machines compare only together with these.
static const bool kLanesNoted = [] {
  std::string lanes;
  if (ChachaLanes::available(CipherLanes::kAvx512)) lanes += "cipher AVX-512, ";
  if (ChachaLanes::available(CipherLanes::kAvx2)) lanes += "cipher AVX2, ";
  if (tagLanesAvailable(TagLanes::kIfma)) lanes += "tags AVX-512 IFMA, ";
  if (tagLanesAvailable(TagLanes::kAvx2)) lanes += "tags AVX2, ";
  lanes = lanes.empty() ? "none (the library alone)" : lanes.substr(0, lanes.size() - 2);
  benchmark::AddCustomContext("wireguard lanes", lanes);
  return true;
}();

static void BM_Seal(benchmark::State& state) {
  Key k = generatePrivateKey();
  std::vector<uint8_t> buf(state.range(0) + kTagSize);
  uint64_t counter = 0;
  for (auto _ : state) {
    aeadSeal(buf.data(), k.data(), counter++, buf.data(), state.range(0), {});
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Seal)->Arg(64)->Arg(1420);

static void BM_Open(benchmark::State& state) {
  Key k = generatePrivateKey();
  std::vector<uint8_t> sealed(state.range(0) + kTagSize), out(state.range(0));
  aeadSeal(sealed.data(), k.data(), 7, sealed.data(), state.range(0), {});
  for (auto _ : state) {
    bool ok = aeadOpen(out.data(), k.data(), 7, sealed.data(), sealed.size(), {});
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Open)->Arg(64)->Arg(1420);

// A batch of 64 messages of one session, as the device seals and opens them: args are the
// payload length and the lanes that run (0: none, a message at a time through the library;
// 1: the cipher's; 2: all, the widest the processor has; 3: the AVX2 ones, as on processors
// without AVX-512).
static void batch(benchmark::State& state, bool sealing) {
  Key k = generatePrivateKey();
  const size_t n = static_cast<size_t>(state.range(0));
  const AeadLanes ways[] = {AeadLanes::kNone, AeadLanes::kCipherOnly, AeadLanes::kAll,
                            AeadLanes::kAvx2};
  setAeadLanes(ways[state.range(1)]);
  std::vector<std::vector<uint8_t>> bufs(64, std::vector<uint8_t>(n + kTagSize));
  std::vector<AeadMessage> msgs;
  for (size_t i = 0; i < bufs.size(); i++) msgs.push_back({k.data(), i, bufs[i].data(), n});
  if (!sealing) {
    aeadSealMany(msgs);
    for (auto& m : msgs) m.len = n + kTagSize;
  }
  for (auto _ : state) {
    if (sealing) {
      aeadSealMany(msgs);
    } else {
      // Opening in place deciphers the buffers; ciphering them again keeps the tags valid.
      aeadOpenMany(msgs);
      state.PauseTiming();
      for (auto& m : msgs) m.len = n;
      aeadSealMany(msgs);
      for (auto& m : msgs) m.len = n + kTagSize;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(bufs[0].data());
  }
  setAeadLanes(AeadLanes::kAll);
  state.SetBytesProcessed(state.iterations() * int64_t(n) * int64_t(msgs.size()));
}
static void BM_SealBatch(benchmark::State& state) {
  batch(state, true);
}
static void BM_OpenBatch(benchmark::State& state) {
  batch(state, false);
}
BENCHMARK(BM_SealBatch)->ArgsProduct({{64, 1420}, {0, 1, 2, 3}});
BENCHMARK(BM_OpenBatch)->ArgsProduct({{64, 1420}, {0, 1, 2, 3}});

static void BM_HandshakeInitiation(benchmark::State& state) {
  Key ap = generatePrivateKey(), bp = generatePrivateKey();
  Key apub = publicKey(ap), bpub = publicKey(bp), ss;
  dh(ss, ap, bpub);
  uint8_t msg[kInitiationSize];
  for (auto _ : state) {
    HandshakeState hs;
    createInitiation(msg, hs, apub, bpub, ss, generatePrivateKey(), 1, tai64n(1));
    ConsumedInitiation c;
    bool ok = consumeInitiation(msg, bp, bpub, c);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_HandshakeInitiation);

BENCHMARK_MAIN();
