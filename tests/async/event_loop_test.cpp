#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "async/event_loop.hpp"
#include "support/test_support.hpp"

using namespace velmarond;
using velmarond::testing::runLoopUntil;

namespace {

Future<int> addOne(Future<int> in, std::vector<std::string>* trace) {
  trace->push_back("body start");
  int v = co_await in;
  trace->push_back("after wait");
  co_return v + 1;
}

Future<void> failing() {
  co_await sleepAsync(0);
  throw ValueError("boom");
}

// Counts every object made and destroyed.
struct Tally {
  int made = 0;
  int destroyed = 0;
};
class Tracked {
 public:
  Tracked(Tally* t, int v) : tally_(t), value_(v) { tally_->made++; }
  Tracked(const Tracked& o) : tally_(o.tally_), value_(o.value_) { tally_->made++; }
  ~Tracked() { tally_->destroyed++; }
  int value() const { return value_; }

 private:
  Tally* tally_;
  int value_;
};

// A request built in place with braces, like the messages the threads pass.
struct TrackedRequest {
  Tracked item;
};

Future<int> consume(TrackedRequest req, Future<void> gate) {
  co_await gate;
  co_return req.item.value();
}

// g++ 12 copies an aggregate temporary made inside a co_await expression
// into the coroutine frame bit by bit and destroys both copies; the future
// is made first, then awaited.
Future<int> produce(Tally* tally, Future<void> gate) {
  Future<int> consumed = consume(TrackedRequest{Tracked(tally, 7)}, gate);
  co_return co_await consumed;
}

}  // namespace

TEST(EventLoop, ProcedureRunsAtOnceUpToItsFirstPendingWait) {
  std::vector<std::string> trace;
  Future<int> input;
  Future<int> out = addOne(input, &trace);
  EXPECT_EQ(trace, std::vector<std::string>{"body start"});
  EXPECT_FALSE(out.finished());

  input.complete(41);
  // Finishing never runs the waiters inside the call.
  EXPECT_EQ(trace.size(), 1u);
  ASSERT_TRUE(runLoopUntil([&] { return out.finished(); }));
  EXPECT_EQ(out.read(), 42);
  EXPECT_EQ(trace.back(), "after wait");
}

TEST(EventLoop, WaitingOnAFinishedFutureGoesOnWithoutAPause) {
  std::vector<std::string> trace;
  Future<int> out = addOne(readyFuture(1), &trace);
  ASSERT_TRUE(out.finished());
  EXPECT_EQ(out.read(), 2);
  EXPECT_EQ(trace.size(), 2u);
}

TEST(EventLoop, ErrorsFailTheProcedureFutureAndCanBeCaught) {
  Future<void> f = failing();
  ASSERT_TRUE(runLoopUntil([&] { return f.finished(); }));
  ASSERT_TRUE(f.failed());
  EXPECT_THROW(f.read(), ValueError);

  bool caught = false;
  auto catcher = [&]() -> Future<void> {
    try {
      co_await failing();
    } catch (const ValueError& e) {
      caught = std::string(e.what()) == "boom";
    }
  };
  Future<void> g = catcher();
  ASSERT_TRUE(runLoopUntil([&] { return g.finished(); }));
  EXPECT_TRUE(caught);
  EXPECT_FALSE(g.failed());
}

TEST(EventLoop, BracedArgumentOfAPendingCallIsDestroyedOnce) {
  Tally tally;
  Future<void> gate;
  {
    Future<int> out = produce(&tally, gate);
    EXPECT_FALSE(out.finished());
    gate.complete();
    ASSERT_TRUE(runLoopUntil([&] { return out.finished(); }));
    EXPECT_EQ(out.read(), 7);
  }
  EXPECT_GT(tally.made, 0);
  EXPECT_EQ(tally.destroyed, tally.made);
}

TEST(EventLoop, CallbackAddedToFinishedFutureIsQueuedNotRun) {
  Future<int> f = readyFuture(3);
  bool ran = false;
  f.addCallback([&] { ran = true; });
  EXPECT_FALSE(ran);
  ASSERT_TRUE(runLoopUntil([&] { return ran; }));
}

TEST(EventLoop, QueuedBurstIsWorkedOffBeforeTimers) {
  std::vector<std::string> order;
  bool timerFired = false;
  Future<void> t = sleepAsync(0);
  t.addCallback([&] {
    order.push_back("timer");
    timerFired = true;
  });
  // A 0 ms sleep never completes within the call.
  EXPECT_FALSE(t.finished());
  int remaining = 1000;
  std::function<void()> step = [&] {
    order.push_back("cb");
    if (--remaining > 0) callSoon(step);
  };
  callSoon(step);
  ASSERT_TRUE(runLoopUntil([&] { return timerFired && remaining == 0; }));
  ASSERT_EQ(order.size(), 1001u);
  EXPECT_EQ(order.back(), "timer");
}

TEST(EventLoop, SleepWaitsAtLeastItsTime) {
  auto t0 = std::chrono::steady_clock::now();
  Future<void> s = sleepAsync(20);
  ASSERT_TRUE(runLoopUntil([&] { return s.finished(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(20));
}

Future<void> pollThreeTimes(PollTimer& timer, std::vector<std::chrono::steady_clock::time_point>* woke) {
  for (int i = 0; i < 3; i++) {
    co_await timer;
    woke->push_back(std::chrono::steady_clock::now());
  }
}

// Each wait lasts its period from its own start; other work of the loop goes
// on meanwhile.
TEST(EventLoop, PollTimerWaitsItsPeriodEachTime) {
  PollTimer timer(EventLoop::current().io(), std::chrono::milliseconds(15));
  std::vector<std::chrono::steady_clock::time_point> woke;
  const auto t0 = std::chrono::steady_clock::now();
  Future<void> polling = pollThreeTimes(timer, &woke);
  EXPECT_TRUE(woke.empty());
  Future<void> other = sleepAsync(1);
  ASSERT_TRUE(runLoopUntil([&] { return other.finished(); }));
  EXPECT_FALSE(polling.finished());
  ASSERT_TRUE(runLoopUntil([&] { return polling.finished(); }));
  polling.read();
  ASSERT_EQ(woke.size(), 3u);
  auto previous = t0;
  for (auto at : woke) {
    EXPECT_GE(at - previous, std::chrono::milliseconds(15));
    previous = at;
  }
}

TEST(EventLoop, SpawnedFailureIsRaisedInsideTheLoop) {
  spawn(failing());
  EXPECT_THROW(runLoopUntil([] { return false; }, std::chrono::milliseconds(2000)), ValueError);
  // An already failed future raises at the next drain.
  spawn(failedFuture<int>(std::make_exception_ptr(KeyError("k"))));
  EXPECT_THROW(runLoopUntil([] { return false; }, std::chrono::milliseconds(2000)), KeyError);
}

// Notes its end in a list shared with the test.
struct EndNoted {
  std::vector<std::string>* ends;
  std::string name;
  ~EndNoted() { ends->push_back(name); }
};

// Waits for a future that nothing finishes.
Future<void> waitForGood(std::vector<std::string>* ends, std::string name, Future<void> never) {
  EndNoted noted{ends, std::move(name)};
  co_await never;
}

// Starts a callee that sleeps for an hour and waits for it.
Future<void> callerOfASleeper(std::vector<std::string>* ends) {
  EndNoted noted{ends, "caller"};
  Future<void> callee = [](std::vector<std::string>* to) -> Future<void> {
    EndNoted calleeNoted{to, "callee"};
    Future<void> hour = sleepAsync(3'600'000);
    co_await hour;
  }(ends);
  co_await callee;
}

// A loop ends with its thread, and with it the coroutines still waiting on
// it, on a timer or on a future nothing finishes: their locals are
// destroyed as at a return, the newest first, so a callee's before its
// caller's (it may use them); their futures stay pending.
TEST(EventLoop, ItsEndEndsTheCoroutinesStillWaitingOnIt) {
  std::vector<std::string> ends;
  std::optional<Future<void>> caller;
  std::thread([&] {
    caller = callerOfASleeper(&ends);
    Future<void> never;
    waitForGood(&ends, "other", never);
    velmarond::testing::runLoopPending();
    EXPECT_TRUE(ends.empty());
  }).join();
  EXPECT_EQ(ends, (std::vector<std::string>{"other", "callee", "caller"}));
  ASSERT_TRUE(caller);
  EXPECT_FALSE(caller->finished());
}

TEST(EventLoopDeathTest, UnhandledErrorEndsTheProcessWithItsReport) {
  EXPECT_EXIT(
      {
        spawn(failing());
        EventLoop::current().runForever();
      },
      ::testing::ExitedWithCode(1), "Error: unhandled exception: boom \\[ValueError\\]");
}

TEST(EventLoop, AsioOperationsBecomeFutures) {
  using boost::asio::ip::udp;
  auto& io = EventLoop::current().io();
  udp::socket rx(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  udp::socket tx(io, udp::v4());
  char buf[16] = {};
  udp::endpoint from;
  Future<size_t> got = rx.async_receive_from(boost::asio::buffer(buf), from, useFuture);
  Future<size_t> sent = tx.async_send_to(boost::asio::buffer("ping", 4), rx.local_endpoint(), useFuture);
  ASSERT_TRUE(runLoopUntil([&] { return got.finished() && sent.finished(); }));
  EXPECT_EQ(sent.read(), 4u);
  EXPECT_EQ(got.read(), 4u);
  EXPECT_EQ(std::string(buf, 4), "ping");

  // An error code fails the future with an OSError.
  boost::asio::steady_timer timer(io);
  timer.expires_after(std::chrono::hours(1));
  Future<void> w = timer.async_wait(useFuture);
  timer.cancel();
  ASSERT_TRUE(runLoopUntil([&] { return w.finished(); }));
  EXPECT_THROW(w.read(), OSError);
}
