// What tests do to a thread proxy and read from it that the program never
// does: stop its polling, count its callbacks and what it still waits for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "threadproxy.hpp"

namespace velmarond {

class ThreadProxyProbe {
 public:
  // Stops polling after the current step.
  static void stopPolling(ThreadProxy& proxy) {
    proxy.started_ = false;
    // A sleeping loop has no step to come: end it now.
    if (proxy.waker_ && proxy.waker_->disarm()) proxy.postStep();
  }
  // Lets go of the action handlers, and so of what they hold: a handler
  // that holds its own proxy (a thread's context does) would otherwise keep
  // it for good once the test lets go of it.
  static void dropActions(ThreadProxy& proxy) { proxy.actions_.clear(); }
  static int32_t callbackCounter(const ThreadProxy& proxy) { return proxy.callbackCounter_; }
  static size_t pendingReplyCount(const ThreadProxy& proxy) { return proxy.pendingReplies_.size(); }
  static size_t pendingLookupCount(const ThreadProxy& proxy) { return proxy.pendingLookups_.size(); }
  static bool isCached(const ThreadProxy& proxy, const std::string& threadName) {
    return proxy.channelCache_.count(threadName) != 0;
  }
};

}  // namespace velmarond
