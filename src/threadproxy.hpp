// The named-thread message proxy: the only way the threads talk to each
// other. Every thread owns one proxy with two inbound channels (system and
// event); messages carry their own copy of a JSON payload.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "async/event_loop.hpp"
#include "async/thread_channel.hpp"
#include "errors.hpp"
#include "json/json.hpp"

namespace velmarond {

enum class SystemAction : uint8_t { GET_NAME_REQ = 0, GET_NAME_REP = 1, DEL_NAME_REQ = 2, DEL_NAME_REP = 3 };
const char* systemActionName(SystemAction a);

// The polling loop takes at most this many messages in one step; a busy
// thread's sockets and timers get their turn between steps.
inline constexpr size_t kMessagesPerStep = 16;
// After this many messages in a row, a proxy whose channels run empty
// returns the allocator's free memory to the system.
inline constexpr size_t kTrimAfterMessages = 1000;

// ---------------------------------------------------------------------------
// Errors

class ThreadProxyError : public CatchableError {
 public:
  using CatchableError::CatchableError;
};

class ActionConflictError : public ThreadProxyError {
 public:
  ActionConflictError(std::string proxy, std::string actionName)
      : ThreadProxyError("Action " + actionName + " has already defined"),
        proxyName(std::move(proxy)),
        action(std::move(actionName)) {}
  std::string proxyName, action;
};

class HandlerIsNilError : public ThreadProxyError {
 public:
  HandlerIsNilError() : ThreadProxyError("Handler cannot be nil") {}
};

class PollConflictError : public ThreadProxyError {
 public:
  explicit PollConflictError(std::string proxy)
      : ThreadProxyError("ThreadProxy is already started"), proxyName(std::move(proxy)) {}
  std::string proxyName;
};

class MessageUndeliveredError : public ThreadProxyError {
 public:
  MessageUndeliveredError(std::string actionName, std::string senderName, Json body)
      : ThreadProxyError("Failed to send message to target"),
        action(std::move(actionName)),
        sender(std::move(senderName)),
        payload(std::move(body)) {}
  std::string action, sender;
  Json payload;
};

class ResponseError : public ThreadProxyError {
 public:
  ResponseError(std::string handlerError, std::string failedAction)
      : ThreadProxyError("Failure response"),
        errorText(std::move(handlerError)),
        requestAction(std::move(failedAction)) {}
  std::string errorText;      // the handler's error message
  std::string requestAction;  // the action of the failed request
};

class NameConflictError : public ThreadProxyError {
 public:
  explicit NameConflictError(std::string threadName)
      : ThreadProxyError("Name " + threadName + " has already used"), name(std::move(threadName)) {}
  std::string name;
};

class ReceiverNotFoundError : public ThreadProxyError {
 public:
  ReceiverNotFoundError(const std::string& message, std::string proxy, std::string targetName)
      : ThreadProxyError(message), proxyName(std::move(proxy)), target(std::move(targetName)) {}
  std::string proxyName, target;
};

// ---------------------------------------------------------------------------
// The proxy

using ActionHandler = std::function<Future<Json>(Json payload)>;
using DefaultHandler = std::function<Future<Json>(const std::string& action, Json payload)>;

Future<Json> defaultAction(const std::string& action, Json payload);

class ThreadProxy : public std::enable_shared_from_this<ThreadProxy> {
 public:
  ThreadProxy(std::string name, ThreadChannel* mainChannel, ThreadChannel* systemChannel,
              ThreadChannel* eventChannel);
  virtual ~ThreadProxy() = default;
  ThreadProxy(const ThreadProxy&) = delete;
  ThreadProxy& operator=(const ThreadProxy&) = delete;

  const std::string& name() const { return name_; }
  bool started() const { return started_; }
  bool isMain() const { return mainChannel_ == systemChannel_; }
  ThreadChannel* mainChannel() const { return mainChannel_; }
  ThreadChannel* systemChannel() const { return systemChannel_; }
  ThreadChannel* eventChannel() const { return eventChannel_; }

  // Registers the handler of an action (ActionConflictError, HandlerIsNilError).
  void on(const std::string& action, ActionHandler handler);

  // Starts the polling loop on the calling thread's event loop; the first
  // step runs within the call. A step takes up to kMessagesPerStep messages;
  // after a step that took any, the next is posted to the loop at once, to
  // run once the loop has seen to its sockets, timers and the callbacks
  // queued meanwhile; when both channels are empty the loop sleeps until a
  // message is queued on either. Fails with PollConflictError when already
  // started.
  Future<void> poll();

  // Takes and dispatches at most one message, system channel first.
  bool process();
  void processEvent(MessagePtr msg);

  MessagePtr newMessage(MessageKind kind, const std::string& action, Json payload, int32_t callbackId) const;
  MessagePtr newFailureMessage(const std::string& errorText, const std::string& action, int32_t callbackId) const;
  MessagePtr newSysMessage(SystemAction action, ThreadChannel* channel, Json payload, int32_t callbackId) const;

  // One-way message and request to a known channel.
  Future<void> send(ThreadChannel* channel, const std::string& action, Json payload = nullptr);
  Future<Json> ask(ThreadChannel* channel, const std::string& action, Json payload = nullptr);

  // The channel of a thread name (looked up with "main" once, then cached).
  Future<ThreadChannel*> getChannel(const std::string& threadName);

  // One-way message and request by thread name.
  Future<void> send(std::string threadName, std::string action, Json payload = nullptr);
  Future<Json> ask(std::string threadName, std::string action, Json payload = nullptr);
  // Plain C strings pick the by-name forms.
  Future<void> send(const char* threadName, const char* action, Json payload = nullptr) {
    return send(std::string(threadName), std::string(action), std::move(payload));
  }
  Future<Json> ask(const char* threadName, const char* action, Json payload = nullptr) {
    return ask(std::string(threadName), std::string(action), std::move(payload));
  }

  // True while the handler of a request (not of a one-way message) is being
  // called: a handler served both ways may then fail where a one-way
  // message's handler must take the failure itself.
  bool handlingRequest() const { return handlingRequest_; }

  // Nothing in the program stops a proxy or looks inside one; tests do,
  // through ThreadProxyProbe (tests/support/).
  friend class ThreadProxyProbe;

 protected:
  int32_t nextCallbackId();
  void cacheChannel(const std::string& threadName, ThreadChannel* ch) { channelCache_[threadName] = ch; }
  virtual void processSys(MessagePtr msg);

  bool started_ = false;
  std::string name_;
  ThreadChannel* mainChannel_;
  ThreadChannel* systemChannel_;
  ThreadChannel* eventChannel_;
  std::unordered_map<std::string, ActionHandler> actions_;
  DefaultHandler defaultHandler_ = defaultAction;
  int32_t callbackCounter_ = 0;
  std::unordered_map<int32_t, Future<Json>> pendingReplies_;
  std::unordered_map<int32_t, Future<ThreadChannel*>> pendingLookups_;
  std::unordered_map<std::string, ThreadChannel*> channelCache_;

 private:
  void pollStep();
  // Takes up to kMessagesPerStep messages while polling goes on; the
  // wake-ups that their handlers give other threads go out at the end.
  size_t takeMessages();
  // Queues the next step behind the work the loop has ready.
  void postStep();
  void finishPolling();

  std::shared_ptr<ChannelWaker> waker_;
  Future<void> pollDone_;
  bool handlingRequest_ = false;
  size_t takenSinceSleep_ = 0;  // messages taken since the loop last slept
};

struct ThreadChannelPair {
  std::shared_ptr<ThreadChannelWrapper> event;
  std::shared_ptr<ThreadChannelWrapper> system;
};

// The run-time record of one created thread; never joined.
struct ThreadToken {
  std::string name;
  ThreadChannel* mainChannel;
  ThreadChannel* systemChannel;
  ThreadChannel* eventChannel;
};

using ThreadProc = std::function<void(std::shared_ptr<ThreadProxy>)>;

// The main thread's proxy: keeps the registry of every thread name.
class MainThreadProxy : public ThreadProxy {
 public:
  MainThreadProxy(std::string name, std::shared_ptr<ThreadChannelPair> own);

  ThreadToken createToken(const std::string& threadName, int capacity);
  // Registers the name and starts an operating-system thread (stack of
  // 1,044,480 bytes) running proc with the new thread's proxy.
  void createThread(const std::string& threadName, ThreadProc proc, int capacity);

  bool hasName(const std::string& threadName) const { return channels_.count(threadName) != 0; }

 protected:
  void processSys(MessagePtr msg) override;

 private:
  std::unordered_map<std::string, std::shared_ptr<ThreadChannelPair>> channels_;
};

std::shared_ptr<MainThreadProxy> newMainThreadProxy(const std::string& name, int capacity);
std::shared_ptr<ThreadProxy> newThreadProxy(const std::string& name, ThreadChannel* mainSystemChannel,
                                            ThreadChannel* systemChannel, ThreadChannel* eventChannel);

inline constexpr size_t kThreadStackSize = 1044480;

// Gives the calling thread its own stack for signal handlers, so that a
// stack overflow still reaches the SIGSEGV handler; it is released when the
// thread ends. Every created thread gets one at its start.
void installSignalStack();

}  // namespace velmarond
