// Micro-benchmarks of the device's hot primitives: sealing and opening one full-size transport
// payload, and building and consuming a handshake initiation.
#include <benchmark/benchmark.h>

#include "wireguard/aead.h"
#include "wireguard/messages.h"
#include "wireguard/noise.h"

using namespace kelvor::wg;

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
