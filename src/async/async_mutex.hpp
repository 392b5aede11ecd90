// A lock for the coroutines of one event loop: whoever holds it may wait
// (for a file, a name look-up, another thread) without another holder's
// work slipping in between. Used to run the changes of the gateway's
// configuration and account one after another.
#pragma once

#include <memory>

#include "async/event_loop.hpp"

namespace velmarond {

class AsyncMutex {
 public:
  // Held until it is destroyed; the next waiter then goes on.
  class Guard {
   public:
    explicit Guard(Future<void> released) : released_(std::move(released)) {}
    ~Guard() {
      if (!released_.finished()) released_.complete();
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    Future<void> released_;
  };
  using GuardRef = std::shared_ptr<Guard>;

  // Resolves with the guard once every earlier caller has dropped its own,
  // callers served in the order in which they asked.
  Future<GuardRef> lock() {
    Future<void> previous = tail_;
    Future<void> released;
    tail_ = released;
    return acquire(std::move(previous), std::move(released));
  }

 private:
  static Future<GuardRef> acquire(Future<void> previous, Future<void> released) {
    co_await previous;
    co_return std::make_shared<Guard>(std::move(released));
  }

  Future<void> tail_ = readyFuture();
};

}  // namespace velmarond
