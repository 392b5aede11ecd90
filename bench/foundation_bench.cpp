// Throughput of the message proxy.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>

#include "async/event_loop.hpp"
#include "json/json.hpp"
#include "support/run_loop.hpp"
#include "threadproxy.hpp"

using namespace velmarond;

namespace {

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
    velmarond::testing::runLoopUntil([&] { return ch.finished(); }, std::chrono::seconds(5));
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
    velmarond::testing::runLoopUntil([&] { return answered == n; }, std::chrono::seconds(60));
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
    velmarond::testing::runLoopUntil([&] { return rig.emits->load() >= target0 + target; }, std::chrono::seconds(60));
    if (rig.emits->load() < target0 + target) state.SkipWithError("messages were lost");
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ProxySendBacklog)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
