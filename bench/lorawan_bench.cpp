// Receive-side cost of a LoRaWAN data frame: parse and decrypt, then check
// the MIC, for a 20-byte uplink.
#include <benchmark/benchmark.h>

#include "lorawan/lorawan_crypto.hpp"
#include "lorawan/lorawan_session.hpp"

namespace {

using namespace velmarond;

// Builds the frame once, outside the timed loop, so each pass times only parseMacPayload and
// verifyMic on the same bytes.
void BM_ParseAndVerifyMacPayload(benchmark::State& state) {
  AesKey nwk, app;
  nwk.fill(0x2B);
  app.fill(0x7E);
  auto s = newLoraWanSession(Region::AS_923_925, DevAddr{0x01, 0x02, 0x03, 0x04}, NetId{1, 2, 3}, nwk, app);
  s->fCntUp = 42;
  Bytes payload{'1', '2', '3', '4', '5', '6', '7'};
  Bytes frame = serialize(initMacPayload(*s, MType::UNCONFIRMED_DATA_UP, 1, payload), *s);
  // With no frame options, a 1-byte header, a 7-byte frame header, 1 port byte, the 7 payload
  // bytes and a 4-byte MIC make 20.
  if (frame.size() != 20) state.SkipWithError("frame is not 20 bytes");
  for (auto _ : state) {
    MacPayload p = parseMacPayload(frame, *s);
    bool ok = verifyMic(p, *s);
    benchmark::DoNotOptimize(ok);
    if (!ok) state.SkipWithError("MIC mismatch");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseAndVerifyMacPayload);

// The 32-byte message is exactly two AES blocks.
void BM_Aes128Cmac32(benchmark::State& state) {
  AesKey key;
  key.fill(0x11);
  Bytes msg(32, 0x42);
  for (auto _ : state) benchmark::DoNotOptimize(aes128Cmac(key, msg));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Aes128Cmac32);

}  // namespace
