// Throughput of the JSON reader and writer and of the message proxy.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <memory>

#include "async.hpp"
#include "json.hpp"
#include "threadproxy.hpp"

using namespace velmarond;

namespace {

// A received packet's record as the radio thread sends it to the worker.
Json packetRecord() {
  Json j = Json::object();
  j.set("freq_hz", 923200000);
  j.set("if_chain", 0);
  j.set("status", 16);
  j.set("count_us", 123456789);
  j.set("rf_chain", 0);
  j.set("modulation", 16);
  j.set("bandwidth", 3);
  j.set("datarate", 16);
  j.set("coderate", 1);
  j.set("rssi", -57.0);
  j.set("snr", 9.5);
  j.set("snr_min", 8.0);
  j.set("snr_max", 11.0);
  j.set("crc", 0);
  j.set("size", 20);
  Json payload = Json::array();
  for (int i = 0; i < 256; ++i) payload.push(i < 20 ? (i * 37) & 0xFF : 0);
  j.set("payload", payload);
  return j;
}

void BM_JsonParsePacketRecord(benchmark::State& state) {
  std::string text = packetRecord().toCompact();
  for (auto _ : state) benchmark::DoNotOptimize(Json::parse(text));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_JsonParsePacketRecord);

void BM_JsonWritePacketRecord(benchmark::State& state) {
  Json j = packetRecord();
  for (auto _ : state) benchmark::DoNotOptimize(j.toCompact());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JsonWritePacketRecord);

// An object of 80,000 members, about 1 MB of text: reading it costs time in
// proportion to its members, not to their square.
void BM_JsonParseLargeObject(benchmark::State& state) {
  std::string text = "{";
  for (int i = 0; i < 80000; ++i) {
    if (i > 0) text += ',';
    char key[16];
    std::snprintf(key, sizeof key, "\"k%05d\":", i);
    text += key;
    text += std::to_string(i % 1000);
  }
  text += '}';
  for (auto _ : state) benchmark::DoNotOptimize(Json::parse(text));
  state.counters["members"] = 80000;
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_JsonParseLargeObject)->Unit(benchmark::kMillisecond);

// The benchmark thread holds "main" and an asking proxy; "echo" is a real
// thread that answers every request and counts one-way messages.
struct ProxyRig {
  std::shared_ptr<MainThreadProxy> main = newMainThreadProxy("main", 0);
  std::shared_ptr<ThreadProxy> asker;
  std::atomic<int64_t>* emits = new std::atomic<int64_t>(0);  // outlives the echo thread's use

  ProxyRig() {
    ThreadToken t = main->createToken("asker", 0);
    asker = newThreadProxy(t.name, t.mainChannel, t.systemChannel, t.eventChannel);
    spawn(main->poll());
    spawn(asker->poll());
    auto* counter = emits;
    main->createThread("echo", [counter](std::shared_ptr<ThreadProxy> proxy) {
      proxy->on("echo", [](Json in) { return readyFuture(std::move(in)); });
      proxy->on("count", [counter](Json) {
        counter->fetch_add(1, std::memory_order_relaxed);
        return readyFuture(Json());
      });
      spawn(proxy->poll());
      EventLoop::current().runForever();
    }, 0);
    Future<ThreadChannel*> ch = asker->getChannel("echo");
    EventLoop::current().runUntil([&] { return ch.finished(); }, std::chrono::seconds(5));
  }
};

// The echo thread runs for the rest of the process on channels that the main
// proxy owns, so the rig is never destroyed.
ProxyRig& rig() {
  static ProxyRig* r = new ProxyRig();
  return *r;
}

void BM_ProxyAskBacklog(benchmark::State& state) {
  ProxyRig& rig = ::rig();
  const int n = static_cast<int>(state.range(0));
  Json payload = Json::object({{"devAddr", "01020304"}, {"n", 1}});
  for (auto _ : state) {
    int answered = 0;
    for (int i = 0; i < n; ++i) rig.asker->ask("echo", "echo", payload).addCallback([&answered] { ++answered; });
    EventLoop::current().runUntil([&] { return answered == n; }, std::chrono::seconds(60));
    if (answered != n) state.SkipWithError("requests went unanswered");
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ProxyAskBacklog)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProxySendBacklog(benchmark::State& state) {
  ProxyRig& rig = ::rig();
  const int n = static_cast<int>(state.range(0));
  Json payload = Json::object({{"devAddr", "01020304"}, {"n", 1}});
  int64_t target = 0;
  const int64_t target0 = rig.emits->load();
  for (auto _ : state) {
    target += n;
    for (int i = 0; i < n; ++i) rig.asker->send("echo", "count", payload);
    EventLoop::current().runUntil([&] { return rig.emits->load() >= target0 + target; }, std::chrono::seconds(60));
    if (rig.emits->load() < target0 + target) state.SkipWithError("messages were lost");
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ProxySendBacklog)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
