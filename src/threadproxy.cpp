/*
 * Carries messages between named threads. Each proxy polls its system and event channels on the
 * calling thread's event loop, hands one-way messages and requests to registered handlers, and
 * matches replies to open requests by callback id. Thread names resolve through the main proxy,
 * which keeps each thread's channel pair, and each proxy caches the answers it gets. A poll step
 * takes a bounded batch, holds the wake-ups its handlers cause until the batch ends, and arms the
 * waker only when both channels are empty. MainThreadProxy makes each thread's channels and starts
 * a detached thread that runs the caller's proc with the new proxy.
 */
#include "threadproxy.hpp"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <limits>
#include <utility>

#include <boost/asio/post.hpp>

namespace velmarond {

// Any value outside the four named actions yields an empty string.
const char* systemActionName(SystemAction a) {
  switch (a) {
    case SystemAction::GET_NAME_REQ: return "GET_NAME_REQ";
    case SystemAction::GET_NAME_REP: return "GET_NAME_REP";
    case SystemAction::DEL_NAME_REQ: return "DEL_NAME_REQ";
    case SystemAction::DEL_NAME_REP: return "DEL_NAME_REP";
  }
  return "";
}

// ---------------------------------------------------------------------------
// Proxy

Future<Json> defaultAction(const std::string&, Json) { return readyFuture(Json()); }

// A proxy whose main channel is also its own system channel counts as the main one (isMain);
// MainThreadProxy is built that way.
ThreadProxy::ThreadProxy(std::string name, ThreadChannel* mainChannel, ThreadChannel* systemChannel,
                         ThreadChannel* eventChannel)
    : name_(std::move(name)),
      mainChannel_(mainChannel),
      systemChannel_(systemChannel),
      eventChannel_(eventChannel) {}

// The name is checked first, so a nil handler under a name already in use reports
// ActionConflictError.
void ThreadProxy::on(const std::string& action, ActionHandler handler) {
  if (actions_.count(action)) throw ActionConflictError(name_, action);
  if (!handler) throw HandlerIsNilError();
  actions_.emplace(action, std::move(handler));
}

int32_t ThreadProxy::nextCallbackId() {
  // Ids stay unique among open requests and look-ups: after the largest
  // value the sequence starts again at 1, skipping ids still in use.
  do {
    // The counter starts at 0, so 0 is never an id; one-way messages use 0. From 2147483647 the
    // next id is 1, or 2 if 1 is still open.
    callbackCounter_ = callbackCounter_ == std::numeric_limits<int32_t>::max() ? 1 : callbackCounter_ + 1;
  } while (pendingReplies_.count(callbackCounter_) || pendingLookups_.count(callbackCounter_));
  return callbackCounter_;
}

// pollDone_ is replaced on each start, so every run of polling has its own future.
Future<void> ThreadProxy::poll() {
  if (started_) return failedFuture<void>(std::make_exception_ptr(PollConflictError(name_)));
  started_ = true;
  pollDone_ = Future<void>();
  if (!waker_) {
    auto weak = weak_from_this();
    // The waker holds the proxy only weakly: a wake that arrives after the proxy is gone does
    // nothing.
    waker_ = std::make_shared<ChannelWaker>(EventLoop::current().io(), [weak] {
      if (auto self = weak.lock()) self->pollStep();
    });
    systemChannel_->setReceiver(waker_);
    // When one channel serves as both, the waker is registered on it only once.
    if (eventChannel_ != systemChannel_) eventChannel_->setReceiver(waker_);
  }
  // The copy is taken before the first step, which runs here and may already complete pollDone_.
  Future<void> done = pollDone_;
  pollStep();
  return done;
}

// Completing only once makes repeated stops harmless.
void ThreadProxy::finishPolling() {
  if (!pollDone_.finished()) pollDone_.complete();
}

// started_ is checked again after the batch because a handler run during it may have cleared it.
void ThreadProxy::pollStep() {
  if (!started_) {
    finishPolling();
    return;
  }
  const size_t taken = takeMessages();
  if (!started_) {
    finishPolling();
    return;
  }
  if (taken > 0) {
    // Look again at once, but through the loop's queue: the handlers'
    // callbacks, ready sockets and due timers run before the next messages,
    // so a long backlog never starves the thread's other work.
    takenSinceSleep_ += taken;
    postStep();
    return;
  }
  // A long backlog leaves freed memory in the allocator's arenas (the
  // sender's, mostly); hand it back to the system now that it is worked off.
  if (takenSinceSleep_ >= kTrimAfterMessages) malloc_trim(0);
  takenSinceSleep_ = 0;
  // Sleep until a sender wakes this loop. A message queued between the
  // look above and the arming would find the waker unarmed, so look again
  // once armed.
  waker_->arm();
  if ((systemChannel_->hasMessages() || eventChannel_->hasMessages()) && waker_->disarm()) postStep();
}

size_t ThreadProxy::takeMessages() {
  HeldWakes held;
  // heldWakes points at this batch's collector and is set back to the previous one before the held
  // wakes go out, both normally and when a handler throws. In the second case the exception then
  // leaves pollStep.
  HeldWakes* outer = std::exchange(heldWakes, &held);
  size_t taken = 0;
  // The batch ends at 16 messages, when both channels are empty, or when polling stops.
  try {
    while (started_ && taken < kMessagesPerStep && process()) ++taken;
  } catch (...) {
    heldWakes = outer;
    held.release();
    throw;
  }
  heldWakes = outer;
  held.release();
  return taken;
}

void ThreadProxy::postStep() {
  // Unlike the waker, a posted step holds a strong reference, so the proxy lives at least until
  // the step runs.
  boost::asio::post(EventLoop::current().io(), [self = shared_from_this()] { self->pollStep(); });
}

// The system channel is tried first for every single message, so system traffic overtakes an event
// backlog.
bool ThreadProxy::process() {
  if (MessagePtr msg = systemChannel_->tryReceive()) {
    processEvent(std::move(msg));
    return true;
  }
  if (MessagePtr msg = eventChannel_->tryReceive()) {
    processEvent(std::move(msg));
    return true;
  }
  return false;
}

namespace {

// Calls a handler; an error raised in the call itself counts as a failed
// future, like one the handler reported.
Future<Json> invoke(const std::function<Future<Json>()>& call) {
  try {
    return call();
  } catch (...) {
    return failedFuture<Json>(std::current_exception());
  }
}

}  // namespace

void ThreadProxy::processEvent(MessagePtr msg) {
  switch (msg->kind) {
    // A one-way message's result is only spawned; no reply is sent, whether it succeeds or fails.
    case MessageKind::EMIT: {
      auto it = actions_.find(msg->action);
      Future<Json> f = it != actions_.end()
                           ? invoke([&] { return it->second(std::move(msg->json)); })
                           : invoke([&] { return defaultHandler_(msg->action, std::move(msg->json)); });
      spawn(f);
      break;
    }
    case MessageKind::REQUEST: {
      // The reply address, action and id are copied because the callback may run after msg is
      // gone.
      ThreadChannel* replyTo = msg->channel;
      std::string action = msg->action;
      int32_t id = msg->callbackId;
      auto it = actions_.find(action);
      // invoke never throws, so the flag is always reset. It covers only the synchronous part of
      // the handler, not later work on its future.
      handlingRequest_ = true;
      Future<Json> f = it != actions_.end()
                           ? invoke([&] { return it->second(std::move(msg->json)); })
                           : invoke([&] { return defaultHandler_(action, std::move(msg->json)); });
      handlingRequest_ = false;
      auto self = shared_from_this();
      // Whenever the future settles, the reply goes to the requester's event channel. A failure
      // carries the error text as its action and the request's action as its payload.
      f.addCallback([self, f, replyTo, action, id] {
        MessagePtr reply;
        if (f.failed())
          reply = self->newFailureMessage(errorMessage(f.error()), action, id);
        else
          reply = self->newMessage(MessageKind::REPLY_SUCCESS, action, f.take(), id);
        replyTo->sendBlocking(std::move(reply));
      });
      break;
    }
    case MessageKind::REPLY_SUCCESS: {
      // A reply whose id is no longer open is dropped.
      auto it = pendingReplies_.find(msg->callbackId);
      if (it == pendingReplies_.end()) break;
      Future<Json> f = it->second;
      // The entry is erased before completion, so the id is free by the time the future completes.
      pendingReplies_.erase(it);
      f.complete(std::move(msg->json));
      break;
    }
    case MessageKind::REPLY_FAIL: {
      // For REPLY_FAIL, the payload holds the failed request's action and msg->action holds the
      // handler's error text.
      std::string requestAction = msg->json.getStr("");
      auto it = pendingReplies_.find(msg->callbackId);
      if (it == pendingReplies_.end()) break;
      Future<Json> f = it->second;
      pendingReplies_.erase(it);
      f.failWith(ResponseError(msg->action, requestAction));
      break;
    }
    case MessageKind::SYS:
      processSys(std::move(msg));
      break;
    // Any other message kind is ignored.
    default:
      break;
  }
}

MessagePtr ThreadProxy::newMessage(MessageKind kind, const std::string& action, Json payload,
                                   int32_t callbackId) const {
  auto m = std::make_unique<ThreadMessage>();
  m->kind = kind;
  m->action = action;
  m->json = std::move(payload);
  // Every message names this proxy's event channel as its reply address.
  m->channel = eventChannel_;
  m->callbackId = callbackId;
  return m;
}

MessagePtr ThreadProxy::newFailureMessage(const std::string& errorText, const std::string& action,
                                          int32_t callbackId) const {
  auto m = std::make_unique<ThreadMessage>();
  m->kind = MessageKind::REPLY_FAIL;
  m->action = errorText;
  m->json = Json(action);
  m->channel = eventChannel_;
  m->callbackId = callbackId;
  return m;
}

// Unlike newMessage, the channel is given explicitly: a request names its reply address here, and
// GET_NAME_REP puts the answer here.
MessagePtr ThreadProxy::newSysMessage(SystemAction action, ThreadChannel* channel, Json payload,
                                      int32_t callbackId) const {
  auto m = std::make_unique<ThreadMessage>();
  m->kind = MessageKind::SYS;
  m->action = systemActionName(action);
  m->json = std::move(payload);
  m->channel = channel;
  m->callbackId = callbackId;
  return m;
}

Future<void> ThreadProxy::send(ThreadChannel* channel, const std::string& action, Json payload) {
  Future<void> f;
  MessagePtr msg = newMessage(MessageKind::EMIT, action, std::move(payload), 0);
  // The payload is only used again when delivery fails, and it is then taken back from the message
  // for the error.
  if (channel->trySend(msg))
    f.complete();
  else
    f.failWith(MessageUndeliveredError(action, name_, std::move(msg->json)));
  return f;
}

Future<Json> ThreadProxy::ask(ThreadChannel* channel, const std::string& action, Json payload) {
  int32_t id = nextCallbackId();
  Future<Json> f;
  pendingReplies_.emplace(id, f);
  MessagePtr msg = newMessage(MessageKind::REQUEST, action, std::move(payload), id);
  // An undelivered request removes its entry again, which frees the id.
  if (!channel->trySend(msg)) {
    pendingReplies_.erase(id);
    f.failWith(MessageUndeliveredError(action, name_, std::move(msg->json)));
  }
  return f;
}

Future<ThreadChannel*> ThreadProxy::getChannel(const std::string& threadName) {
  if (auto it = channelCache_.find(threadName); it != channelCache_.end()) return readyFuture(it->second);
  // The main proxy has nobody to ask, so only names it has cached can resolve; createToken caches
  // every thread it creates.
  if (isMain()) {
    return failedFuture<ThreadChannel*>(
        std::make_exception_ptr(ReceiverNotFoundError("Cannot not find " + threadName, name_, threadName)));
  }
  int32_t id = nextCallbackId();
  Future<ThreadChannel*> f;
  pendingLookups_.emplace(id, f);
  // The name goes to the main proxy with this proxy's system channel as the reply address; the
  // answer arrives as GET_NAME_REP in processSys.
  mainChannel_->sendBlocking(newSysMessage(SystemAction::GET_NAME_REQ, systemChannel_, Json(threadName), id));
  return f;
}

Future<void> ThreadProxy::send(std::string threadName, std::string action, Json payload) {
  // Each future is made before it is awaited (see async/event_loop.hpp).
  Future<ThreadChannel*> lookup = getChannel(threadName);
  ThreadChannel* ch = co_await lookup;
  Future<void> sent = send(ch, action, std::move(payload));
  co_await sent;
}

Future<Json> ThreadProxy::ask(std::string threadName, std::string action, Json payload) {
  Future<ThreadChannel*> lookup = getChannel(threadName);
  ThreadChannel* ch = co_await lookup;
  Future<Json> reply = ask(ch, action, std::move(payload));
  co_return co_await reply;
}

void ThreadProxy::processSys(MessagePtr msg) {
  // The main proxy answers an unknown name with the asker's own system channel, which is read here
  // as not found. Any other channel is cached, even if no look-up is waiting for it.
  if (msg->action == "GET_NAME_REP") {
    std::string target = msg->json.getStr("");
    Future<ThreadChannel*> pending;
    bool found = false;
    if (auto it = pendingLookups_.find(msg->callbackId); it != pendingLookups_.end()) {
      pending = it->second;
      pendingLookups_.erase(it);
      found = true;
    }
    if (msg->channel != systemChannel_) {
      channelCache_[target] = msg->channel;
      if (found) pending.complete(msg->channel);
    } else if (found) {
      pending.failWith(ReceiverNotFoundError("Cannot find " + target, name_, target));
    }
  } else if (msg->action == "DEL_NAME_REQ") {
    // Listed names are dropped from the cache and entries that are not strings are skipped. The
    // reply names this proxy and reuses the request's id.
    if (msg->json.isArray())
      for (const auto& n : msg->json.elems())
        if (n.isString()) channelCache_.erase(n.asString());
    if (msg->channel)
      msg->channel->sendBlocking(
          newSysMessage(SystemAction::DEL_NAME_REP, systemChannel_, Json(name_), msg->callbackId));
  } else if (msg->action == "DEL_NAME_REP") {
    // DEL_NAME_REP shares the id space and table of ordinary requests.
    auto it = pendingReplies_.find(msg->callbackId);
    if (it == pendingReplies_.end()) return;
    Future<Json> f = it->second;
    pendingReplies_.erase(it);
    f.complete(std::move(msg->json));
  } else {
    // This exception leaves takeMessages and pollStep through the same path as a handler error.
    throw ThreadProxyError("Unknown system action " + msg->action);
  }
}

// ---------------------------------------------------------------------------
// Main proxy, registry and threads

MainThreadProxy::MainThreadProxy(std::string name, std::shared_ptr<ThreadChannelPair> own)
    : ThreadProxy(std::move(name), own->system->get(), own->system->get(), own->event->get()) {
  // The main proxy's own pair is registered under its name, which keeps its channels alive.
  channels_.emplace(name_, std::move(own));
}

std::shared_ptr<MainThreadProxy> newMainThreadProxy(const std::string& name, int capacity) {
  auto pair = std::make_shared<ThreadChannelPair>();
  pair->event = newThreadChannel(capacity);
  // The event channel gets the caller's capacity; the system channel is always made with 0.
  pair->system = newThreadChannel(0);
  return std::make_shared<MainThreadProxy>(name, pair);
}

ThreadToken MainThreadProxy::createToken(const std::string& threadName, int capacity) {
  if (channels_.count(threadName)) throw NameConflictError(threadName);
  auto pair = std::make_shared<ThreadChannelPair>();
  pair->event = newThreadChannel(capacity);
  pair->system = newThreadChannel(0);
  // The token's raw channel pointers stay valid while channels_ holds the pair, and mainChannel is
  // the main proxy's system channel.
  ThreadToken token{threadName, systemChannel_, pair->system->get(), pair->event->get()};
  channels_.emplace(threadName, pair);
  cacheChannel(threadName, pair->event->get());
  return token;
}

namespace {

// Hands proc and proxy to the new thread on the heap; threadEntry takes ownership of it.
struct ThreadStart {
  ThreadProc proc;
  std::shared_ptr<ThreadProxy> proxy;
};

void* threadEntry(void* arg) {
  installSignalStack();
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  try {
    ThreadProc proc = std::move(start->proc);
    auto proxy = std::move(start->proxy);
    // The start record is freed before proc runs, so it does not last for the thread's lifetime.
    start.reset();
    proc(std::move(proxy));
  } catch (...) {
    // An exception escaping proc ends the process through reportUnhandledAndExit.
    reportUnhandledAndExit(std::current_exception());
  }
  return nullptr;
}

}  // namespace

namespace {

// The calling thread's signal stack, released when the thread ends (the
// program's threads end only with the process). The stack in use before
// it (the sanitizers give each thread one of their own) is put back first,
// so that neither is left in use once freed.
class SignalStack {
 public:
  static constexpr size_t kSize = 64 * 1024;

  // Calling this again does nothing. The memory is kept only when sigaltstack accepts it, and the
  // stack that was in use before is saved for the destructor.
  void install() {
    if (memory_) return;
    auto memory = std::make_unique<char[]>(kSize);
    stack_t ss{};
    ss.ss_sp = memory.get();
    ss.ss_size = kSize;
    if (sigaltstack(&ss, &previous_) == 0) memory_ = std::move(memory);
  }
  ~SignalStack() {
    if (memory_) sigaltstack(&previous_, nullptr);
  }

 private:
  std::unique_ptr<char[]> memory_;
  stack_t previous_{};
};

}  // namespace

void installSignalStack() {
  // Being thread_local gives each thread one instance, destroyed when that thread ends.
  thread_local SignalStack stack;
  stack.install();
}

std::shared_ptr<ThreadProxy> newThreadProxy(const std::string& name, ThreadChannel* mainSystemChannel,
                                            ThreadChannel* systemChannel, ThreadChannel* eventChannel) {
  return std::make_shared<ThreadProxy>(name, mainSystemChannel, systemChannel, eventChannel);
}

void MainThreadProxy::createThread(const std::string& threadName, ThreadProc proc, int capacity) {
  ThreadToken token = createToken(threadName, capacity);
  auto proxy = newThreadProxy(token.name, token.mainChannel, token.systemChannel, token.eventChannel);
  auto* start = new ThreadStart{std::move(proc), std::move(proxy)};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kThreadStackSize);
  // Detached threads are never joined, as ThreadToken notes.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread{};
  int rc = pthread_create(&thread, &attr, threadEntry, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    throw ResourceExhaustedError("cannot create thread");
  }
}

void MainThreadProxy::processSys(MessagePtr msg) {
  // Only name look-ups are answered here; every other system action takes the common path.
  if (msg->action != "GET_NAME_REQ") {
    ThreadProxy::processSys(std::move(msg));
    return;
  }
  std::string target = msg->json.getStr("");
  ThreadChannel* answer = msg->channel;
  // For an unknown name the answer stays the asker's own channel, which the asker reads as not
  // found. A known name is answered with the target's system channel.
  if (auto it = channels_.find(target); it != channels_.end()) answer = it->second->system->get();
  msg->channel->sendBlocking(newSysMessage(SystemAction::GET_NAME_REP, answer, Json(target), msg->callbackId));
}

}  // namespace velmarond
