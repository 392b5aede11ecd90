/*
 * Tests message passing between thread proxies. A main proxy hands out named tokens, and each
 * token carries three channels from which a child proxy is built. Every proxy registers action
 * handlers with on. send and ask deliver messages over the channels, and ask resolves with the
 * handler's reply or fails with ResponseError. A receiver name is turned into a channel by a
 * look-up request to main; the answer is cached per proxy, and each outgoing request takes the
 * next id from that proxy's counter. Most tests drive both proxies on the test thread's loop
 * through TwoProxies, so order and ids are deterministic. The rest start real threads with
 * createThread and read scheduler data from /proc. ThreadProxyProbe reads proxy internals and
 * stops polling.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "async/event_loop.hpp"
#include "threadproxy.hpp"
#include "support/test_support.hpp"
#include "support/thread_proxy_probe.hpp"

using namespace velmarond;
using velmarond::testing::runLoopUntil;

namespace {

// A main proxy and one child proxy, both driven by the test thread's loop:
// message order and ids are then deterministic.
struct TwoProxies {
  // The last argument of newMainThreadProxy and createToken is passed as 0 here; the full-channel
  // tests pass 1 to get a one-message channel.
  std::shared_ptr<MainThreadProxy> main = newMainThreadProxy("main", 0);
  std::shared_ptr<ThreadProxy> child;

  // createToken registers the child's name with main. The child proxy is built from the token's
  // channels, so main can later answer look-ups for that name.
  explicit TwoProxies(const std::string& childName = "worker") {
    ThreadToken t = main->createToken(childName, 0);
    child = newThreadProxy(t.name, t.mainChannel, t.systemChannel, t.eventChannel);
  }
  // poll returns a Future that runs for as long as the proxy is polling. spawn starts it on the
  // current thread's loop.
  void pollBoth() {
    spawn(main->poll());
    spawn(child->poll());
  }
  // Stops both poll loops, then runs the loop for 10 ms with a condition that is never true, so
  // the poll coroutines can finish before the proxies are destroyed.
  ~TwoProxies() {
    ThreadProxyProbe::stopPolling(*main);
    if (child) ThreadProxyProbe::stopPolling(*child);
    velmarond::testing::runLoopUntil([] { return false; }, std::chrono::milliseconds(10));
  }
};

// read rethrows the stored exception of a failed future, and the result is "TypeName: message". A
// future that reads without throwing gives "no failure".
template <class T>
std::string failureText(const Future<T>& f) {
  try {
    f.read();
  } catch (const std::exception& e) {
    return errorTypeName(e) + ": " + e.what();
  }
  return "no failure";
}

}  // namespace

// The first ask needs a look-up of "main" (id 1) before the request itself (id 2), which gives a
// counter of 2. After that, "main" is cached.
TEST(ThreadProxy, AskByNameLooksUpThenRequestsWithIdsFromOne) {
  TwoProxies p;
  p.main->on("conf", [](Json) { return readyFuture(Json::object({{"a", 1}})); });
  p.pollBoth();
  Future<Json> reply = p.child->ask("main", "conf");
  ASSERT_TRUE(runLoopUntil([&] { return reply.finished(); }));
  EXPECT_EQ(reply.read().toCompact(), R"({"a":1})");
  EXPECT_EQ(ThreadProxyProbe::callbackCounter(*p.child), 2);  // look-up 1, request 2
  EXPECT_TRUE(ThreadProxyProbe::isCached(*p.child, "main"));

  // The second request needs no look-up.
  Future<Json> again = p.child->ask("main", "conf");
  ASSERT_TRUE(runLoopUntil([&] { return again.finished(); }));
  EXPECT_EQ(ThreadProxyProbe::callbackCounter(*p.child), 3);
}

// Neither message has a handler on main. The ask still gets an answer, a null value, and the
// one-way send completes without failure.
TEST(ThreadProxy, UnregisteredActionIsAnsweredWithNullAndEmitDropped) {
  TwoProxies p;
  p.pollBoth();
  Future<Json> reply = p.child->ask("main", "nothing", Json(5));
  Future<void> sent = p.child->send("main", "nothing", Json(5));
  ASSERT_TRUE(runLoopUntil([&] { return reply.finished() && sent.finished(); }));
  EXPECT_TRUE(reply.read().isNull());
  EXPECT_FALSE(sent.failed());
}

// The first handler returns a failed future, and the second throws before returning any future.
// Both reach the asker as a ResponseError with the same generic message. The third reply still
// arrives, so the receiver keeps serving after a failure.
TEST(ThreadProxy, FailingHandlerGivesFailureReplyAndReceiverGoesOn) {
  TwoProxies p;
  p.main->on("bad", [](Json) -> Future<Json> { return failedFuture<Json>(std::make_exception_ptr(ValueError("no way"))); });
  p.main->on("throws", [](Json) -> Future<Json> { throw KeyError("raised in the call"); });
  p.main->on("good", [](Json in) { return readyFuture(in); });
  p.pollBoth();
  Future<Json> bad = p.child->ask("main", "bad");
  Future<Json> thrown = p.child->ask("main", "throws");
  Future<Json> good = p.child->ask("main", "good", Json("x"));
  ASSERT_TRUE(runLoopUntil([&] { return bad.finished() && thrown.finished() && good.finished(); }));
  EXPECT_EQ(failureText(bad), "ResponseError: Failure response");
  // The handler's own message is carried in errorText, and the action that was asked for in
  // requestAction.
  try {
    bad.read();
  } catch (const ResponseError& e) {
    EXPECT_EQ(e.errorText, "no way");
    EXPECT_EQ(e.requestAction, "bad");
  }
  EXPECT_EQ(failureText(thrown), "ResponseError: Failure response");
  EXPECT_EQ(good.read().asString(), "x");
}

TEST(ThreadProxy, HandlerWithoutValueRepliesNull) {
  TwoProxies p;
  // The handler suspends on a sleep before returning. Json() is a null value, so the reply is
  // null, and it arrives only after the timer has run on the loop.
  p.main->on("void", [](Json) -> Future<Json> { co_await sleepAsync(1); co_return Json(); });
  p.pollBoth();
  Future<Json> r = p.child->ask("main", "void");
  ASSERT_TRUE(runLoopUntil([&] { return r.finished(); }));
  EXPECT_TRUE(r.read().isNull());
}

// process handles at most one waiting message per call and returns false once nothing is waiting.
// The system channel is drained ahead of the event channel, whatever order the messages were sent
// in.
TEST(ThreadProxy, SystemChannelBeforeEventChannel) {
  TwoProxies p;
  std::vector<std::string> order;
  p.child->on("sys", [&](Json) {
    order.push_back("system");
    return readyFuture(Json());
  });
  p.child->on("evt", [&](Json) {
    order.push_back("event");
    return readyFuture(Json());
  });
  // The event channel's message was sent first.
  p.main->send(p.child->eventChannel(), "evt");
  p.main->send(p.child->systemChannel(), "sys");
  EXPECT_TRUE(p.child->process());
  EXPECT_TRUE(p.child->process());
  EXPECT_FALSE(p.child->process());
  EXPECT_EQ(order, (std::vector<std::string>{"system", "event"}));
}

// No loop is run between spawn and the check, so poll must handle a message that is already
// waiting before its first suspension.
TEST(ThreadProxy, PollHandlesAWaitingMessageBeforeReturning) {
  TwoProxies p;
  int handled = 0;
  p.child->on("x", [&](Json) {
    ++handled;
    return readyFuture(Json());
  });
  p.main->send(p.child->systemChannel(), "x");
  spawn(p.child->poll());
  EXPECT_EQ(handled, 1);
  // While the first poll is still running, a second poll call comes back already failed, without
  // touching the loop.
  Future<void> second = p.child->poll();
  ASSERT_TRUE(second.failed());
  EXPECT_EQ(failureText(second), "PollConflictError: ThreadProxy is already started");
}

// Passing a null handler for a new action raises HandlerIsNilError.
TEST(ThreadProxy, RegistrationErrors) {
  TwoProxies p;
  p.child->on("a", [](Json) { return readyFuture(Json(1)); });
  EXPECT_THROW(p.child->on("b", nullptr), HandlerIsNilError);
  try {
    // "a" is already registered, so the conflict error wins over the null-handler error.
    p.child->on("a", nullptr);  // conflict is tested first
    FAIL();
  } catch (const ActionConflictError& e) {
    EXPECT_STREQ(e.what(), "Action a has already defined");
  }
  try {
    // The TwoProxies constructor has already used the name "worker".
    p.main->createToken("worker", 0);
    FAIL();
  } catch (const NameConflictError& e) {
    EXPECT_STREQ(e.what(), "Name worker has already used");
  }
}

// main answers look-ups from its own table, so its failures are already set when getChannel
// returns. This holds even for main's own name.
TEST(ThreadProxy, NameLookupErrors) {
  TwoProxies p;
  p.pollBoth();
  // "main" fails at once for any name but a created thread's, its own included.
  for (const char* name : {"nobody", "main"}) {
    Future<ThreadChannel*> f = p.main->getChannel(name);
    ASSERT_TRUE(f.failed());
    EXPECT_EQ(failureText(f), std::string("ReceiverNotFoundError: Cannot not find ") + name);
  }
  // A child gets "Cannot find" for an unknown name and for its own name.
  Future<Json> unknown = p.child->ask("nobody", "x");
  Future<ThreadChannel*> self = p.child->getChannel("worker");
  ASSERT_TRUE(runLoopUntil([&] { return unknown.finished() && self.finished(); }));
  EXPECT_EQ(failureText(unknown), "ReceiverNotFoundError: Cannot find nobody");
  EXPECT_EQ(failureText(self), "ReceiverNotFoundError: Cannot find worker");
  EXPECT_FALSE(ThreadProxyProbe::isCached(*p.child, "nobody"));
  EXPECT_EQ(ThreadProxyProbe::pendingLookupCount(*p.child), 0u);
  // Asking again sends a new look-up (a new id).
  int32_t before = ThreadProxyProbe::callbackCounter(*p.child);
  Future<ThreadChannel*> again = p.child->getChannel("nobody");
  EXPECT_EQ(ThreadProxyProbe::callbackCounter(*p.child), before + 1);
  ASSERT_TRUE(runLoopUntil([&] { return again.finished(); }));
}

// Both look-ups for the same name stay pending at the same time rather than being merged. Each
// resolves to main's system channel.
TEST(ThreadProxy, ConcurrentLookupsBothComplete) {
  TwoProxies p;
  p.pollBoth();
  Future<ThreadChannel*> a = p.child->getChannel("main");
  Future<ThreadChannel*> b = p.child->getChannel("main");
  EXPECT_EQ(ThreadProxyProbe::pendingLookupCount(*p.child), 2u);
  ASSERT_TRUE(runLoopUntil([&] { return a.finished() && b.finished(); }));
  EXPECT_EQ(a.read(), p.main->systemChannel());
  EXPECT_EQ(b.read(), p.main->systemChannel());
}

// Replies with ids 77 and 78 match no pending request. process still consumes each of them, and no
// pending reply is left.
TEST(ThreadProxy, StrayRepliesAreIgnoredButNameRepliesFillTheCache) {
  TwoProxies p;
  auto reply = p.main->newMessage(MessageKind::REPLY_SUCCESS, "x", Json(1), 77);
  p.child->eventChannel()->sendBlocking(std::move(reply));
  auto fail = p.main->newFailureMessage("err", "x", 78);
  p.child->eventChannel()->sendBlocking(std::move(fail));
  EXPECT_TRUE(p.child->process());
  EXPECT_TRUE(p.child->process());
  EXPECT_EQ(ThreadProxyProbe::pendingReplyCount(*p.child), 0u);

  // A name reply with an unknown id (99) is not dropped like the replies above: its name and
  // channel still go into the cache.
  auto rep = p.main->newSysMessage(SystemAction::GET_NAME_REP, p.main->systemChannel(), Json("main"), 99);
  p.child->systemChannel()->sendBlocking(std::move(rep));
  EXPECT_TRUE(p.child->process());
  EXPECT_TRUE(ThreadProxyProbe::isCached(*p.child, "main"));
}

TEST(ThreadProxy, DeleteNameRequestEmptiesTheCacheAndAnswers) {
  TwoProxies p;
  p.pollBoth();
  Future<ThreadChannel*> f = p.child->getChannel("main");
  ASSERT_TRUE(runLoopUntil([&] { return f.finished(); }));
  ASSERT_TRUE(ThreadProxyProbe::isCached(*p.child, "main"));
  // The payload is the name to forget and a number. The message names main's event channel as its
  // sender, and the wait ends once the cache no longer holds "main".
  p.child->systemChannel()->sendBlocking(p.main->newSysMessage(
      SystemAction::DEL_NAME_REQ, p.main->eventChannel(), Json(JsonArray{Json("main"), Json(3)}), 5));
  ASSERT_TRUE(runLoopUntil([&] { return !ThreadProxyProbe::isCached(*p.child, "main"); }));
}

// Nothing polls "tiny", and its event channel holds one message. The first send fills it, and the
// next send and ask fail synchronously with MessageUndeliveredError.
TEST(ThreadProxy, MessageUndeliveredOnAFullChannel) {
  auto main = newMainThreadProxy("main", 0);
  ThreadToken t = main->createToken("tiny", 1);
  auto sender = newThreadProxy("sender", main->systemChannel(), t.systemChannel, t.eventChannel);
  Future<void> first = sender->send(t.eventChannel, "a");
  Future<void> second = sender->send(t.eventChannel, "a");
  Future<Json> third = sender->ask(t.eventChannel, "a");
  EXPECT_FALSE(first.failed());
  EXPECT_EQ(failureText(second), "MessageUndeliveredError: Failed to send message to target");
  EXPECT_EQ(failureText(third), "MessageUndeliveredError: Failed to send message to target");
  // A failed ask leaves no pending-reply entry behind.
  EXPECT_EQ(ThreadProxyProbe::pendingReplyCount(*sender), 0u);
}

TEST(ThreadProxy, RealThreadsExchangeRequestsAndReplies) {
  // The threads run on for the rest of the process on channels that the main
  // proxy owns, so it is kept alive.
  static auto* keep = new std::shared_ptr<MainThreadProxy>(newMainThreadProxy("main", 0));
  // The test thread's loop serves "conf" for main and answers the threads' look-ups of "main".
  auto main = *keep;
  main->on("conf", [](Json) { return readyFuture(Json::object({{"k", "v"}})); });
  spawn(main->poll());
  std::atomic<int> answered{0};
  std::atomic<bool> stackOk{false};
  for (const char* name : {"lora", "worker", "web"}) {
    // Each thread checks that its stack is at least kThreadStackSize and less than 64 KiB above
    // it. It then polls, asks main for conf by name, and counts a correct answer.
    main->createThread(name, [&](std::shared_ptr<ThreadProxy> proxy) {
      pthread_attr_t attr;
      size_t stack = 0;
      if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
      }
      stackOk = stack >= kThreadStackSize && stack < kThreadStackSize + 65536;
      spawn(proxy->poll());
      // The coroutine takes the proxy by value so that it stays alive across the suspension at
      // co_await, and takes the counter by pointer.
      auto run = [](std::shared_ptr<ThreadProxy> p, std::atomic<int>* counter) -> Future<void> {
        Json conf = co_await p->ask("main", "conf");
        if (conf.at("k").asString() == "v") ++*counter;
      };
      spawn(run(proxy, &answered));
      // runForever does not return, so each thread runs for the rest of the process.
      EventLoop::current().runForever();
    }, 0);
  }
  ASSERT_TRUE(runLoopUntil([&] { return answered.load() == 3; }));
  EXPECT_TRUE(stackOk.load());
  ThreadProxyProbe::stopPolling(*main);
}

namespace {

// Context switches of one thread of this process so far.
long contextSwitches(pid_t tid) {
  // Both counts are summed. Each key starts with a newline, so it only matches at the start of a
  // line. A key that is not found adds nothing.
  std::string status = velmarond::testing::readFile("/proc/self/task/" + std::to_string(tid) + "/status");
  long total = 0;
  for (const char* key : {"\nvoluntary_ctxt_switches:", "\nnonvoluntary_ctxt_switches:"}) {
    size_t at = status.find(key);
    if (at != std::string::npos) total += std::stol(status.substr(at + std::strlen(key)));
  }
  return total;
}

}  // namespace

TEST(ThreadProxy, AnIdleThreadSleepsUntilAMessageWakesIt) {
  static auto* keep = new std::shared_ptr<MainThreadProxy>(newMainThreadProxy("main", 0));
  auto main = *keep;
  std::atomic<pid_t> tid{0};
  std::atomic<int> handled{0};
  std::atomic<bool> inOrder{true};
  // The thread publishes its kernel thread id only after its poll is spawned, and the test uses
  // that id to read the thread's counters.
  main->createThread("sleeper", [&](std::shared_ptr<ThreadProxy> proxy) {
    proxy->on("n", [&](Json n) {
      if (n.asInt() != handled.load()) inOrder = false;
      ++handled;
      return readyFuture(Json());
    });
    spawn(proxy->poll());
    tid = gettid();
    EventLoop::current().runForever();
  }, 0);
  ASSERT_TRUE(runLoopUntil([&] { return tid.load() != 0; }));
  ThreadChannel* channel = nullptr;
  spawn(main->poll());
  // main resolves the name of a thread it created from its own table, so the look-up is finished
  // at once.
  Future<ThreadChannel*> lookup = main->getChannel("sleeper");
  ASSERT_TRUE(lookup.finished());
  channel = lookup.read();

  // Once its loop has settled, the idle thread is not scheduled at all: a
  // loop that looked at its channels by a timer would be, hundreds of times.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const long before = contextSwitches(tid);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LE(contextSwitches(tid) - before, 2);

  // A message wakes it, and a backlog is worked off in order.
  for (int i = 0; i < 1000; i++) main->send(channel, "n", Json(i));
  ASSERT_TRUE(runLoopUntil([&] { return handled.load() == 1000; }));
  EXPECT_TRUE(inOrder.load());
  // Each message is sent only after the previous one was handled, so the thread must be woken from
  // idle every time.
  for (int i = 1000; i < 1003; i++) {
    main->send(channel, "n", Json(i));
    ASSERT_TRUE(runLoopUntil([&] { return handled.load() == i + 1; }));
  }
  ThreadProxyProbe::stopPolling(*main);
}

// poll is called without spawn, and the returned future stays pending while the loop runs for 20
// ms.
TEST(ThreadProxy, StoppingASleepingLoopFinishesItsPoll) {
  TwoProxies p;
  Future<void> polling = p.child->poll();
  velmarond::testing::runLoopUntil([] { return false; }, std::chrono::milliseconds(20));
  ASSERT_FALSE(polling.finished());
  // Stopping must wake the sleeping poll and finish it without failure.
  ThreadProxyProbe::stopPolling(*p.child);
  EXPECT_TRUE(runLoopUntil([&] { return polling.finished(); }));
  EXPECT_FALSE(polling.failed());
}

TEST(ThreadProxy, AfterARunOfMessagesTheLoopSleepsOnItsWakerNotOnATimer) {
  // runLoopPending never waits: a loop that let a timer decide when to look
  // again after a run would leave the next messages lying until it fired.
  TwoProxies p;
  int handled = 0;
  p.child->on("x", [&](Json) {
    ++handled;
    return readyFuture(Json());
  });
  spawn(p.child->poll());
  // Each round sends two messages and then runs only the work that is already ready. Both must be
  // handled at once, every round.
  for (int round = 1; round <= 3; ++round) {
    p.main->send(p.child->systemChannel(), "x");
    p.main->send(p.child->systemChannel(), "x");
    velmarond::testing::runLoopPending();
    EXPECT_EQ(handled, 2 * round);
  }
}

TEST(ThreadProxy, ABacklogLeavesTheLoopsTimersTheirTurn) {
  TwoProxies p;
  constexpr int kBacklog = 2000;
  int handled = 0;
  int handledWhenTheTimerFired = -1;
  p.child->on("x", [&](Json) {
    ++handled;
    return readyFuture(Json());
  });
  // The whole backlog is queued before poll starts, and a zero-delay timer becomes due right away.
  for (int i = 0; i < kBacklog; ++i) p.main->send(p.child->systemChannel(), "x");
  Future<void> due = sleepAsync(0);
  due.addCallback([&] { handledWhenTheTimerFired = handled; });
  spawn(p.child->poll());
  // handledWhenTheTimerFired starts at -1. A value from 0 up to kBacklog-1 shows that the timer
  // fired while the backlog was only partly handled.
  ASSERT_TRUE(runLoopUntil([&] { return handled == kBacklog && due.finished(); }));
  EXPECT_GE(handledWhenTheTimerFired, 0);
  EXPECT_LT(handledWhenTheTimerFired, kBacklog);
}

namespace {

// The scheduler state of one thread of this process ('R', 'S', ...).
char threadState(pid_t tid) {
  // The command name in stat sits inside parentheses and may contain spaces or ')', so the search
  // starts from the last ')'. The state letter is two characters after it. A line too short to
  // hold it gives '?'.
  std::string stat = velmarond::testing::readFile("/proc/self/task/" + std::to_string(tid) + "/stat");
  size_t at = stat.rfind(')');
  return at != std::string::npos && at + 2 < stat.size() ? stat[at + 2] : '?';
}

}  // namespace

TEST(ThreadProxy, AHandlerWaitingForRoomStillWakesTheReceiverFirst) {
  // A handler's wake-ups go out when its step ends; one that waits for room
  // on a full channel would otherwise wait for a receiver it never woke.
  static auto* keep = new std::shared_ptr<MainThreadProxy>(newMainThreadProxy("main", 0));
  auto main = *keep;
  spawn(main->poll());
  std::atomic<pid_t> narrowTid{0};
  std::atomic<int> taken{0};
  // The final 1 gives the "narrow" thread a one-message event channel, as the capacity check below
  // confirms.
  main->createThread("narrow", [&](std::shared_ptr<ThreadProxy> proxy) {
    proxy->on("n", [&](Json) {
      ++taken;
      return readyFuture(Json());
    });
    spawn(proxy->poll());
    narrowTid = gettid();
    EventLoop::current().runForever();
  }, 1);
  Future<ThreadChannel*> narrowLookup = main->getChannel("narrow");
  ASSERT_TRUE(narrowLookup.finished());
  ThreadChannel* narrow = narrowLookup.read();  // its event channel, one message wide
  ASSERT_EQ(narrow->capacity(), 1u);
  // "fill" pushes three messages into the one-slot channel with sendBlocking. The second and third
  // can get through only if "narrow" was woken to take the earlier ones while the handler's step
  // was still running.
  main->createThread("filler", [narrow](std::shared_ptr<ThreadProxy> proxy) {
    proxy->on("fill", [proxy, narrow](Json) {
      for (int i = 0; i < 3; ++i) narrow->sendBlocking(proxy->newMessage(MessageKind::EMIT, "n", Json(i), 0));
      return readyFuture(Json());
    });
    spawn(proxy->poll());
    EventLoop::current().runForever();
  }, 0);
  // The receiver has gone to sleep on its waker.
  ASSERT_TRUE(runLoopUntil([&] { return narrowTid.load() != 0 && threadState(narrowTid) == 'S'; }));
  Future<ThreadChannel*> fillerLookup = main->getChannel("filler");
  ASSERT_TRUE(fillerLookup.finished());
  main->send(fillerLookup.read(), "fill");
  // All three messages must reach the handler in "narrow".
  EXPECT_TRUE(runLoopUntil([&] { return taken.load() == 3; }));
  ThreadProxyProbe::stopPolling(*main);
}
