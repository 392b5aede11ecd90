// The login guard: slows down password guessing from one client address
// without holding up other clients or the web thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "async/event_loop.hpp"
#include "errors.hpp"

namespace velmarond {

// An attempt from an address that already has one waiting or being checked:
// refused at once, without counting, with the time after which the address
// may try again.
class LoginHeldBackError : public CatchableError {
 public:
  LoginHeldBackError(const std::string& message, int64_t retryAfter)
      : CatchableError(message), retryAfterMs(retryAfter) {}
  int64_t retryAfterMs;
};

class LoginGuard {
 public:
  // Failed logins an address may make before its attempts are delayed.
  static constexpr int kFreeFailures = 3;
  // The first delay, doubled with each further failure up to the longest.
  static constexpr int64_t kFirstDelayMs = 1000;
  static constexpr int64_t kLongestDelayMs = 30000;
  // Addresses remembered at most. Addresses with failures are kept until
  // they are forgotten (below), so that a client with many addresses cannot
  // wash its failures out of the table; once it is full of them, new
  // addresses share one place and its count.
  static constexpr size_t kMaxAddresses = 4096;
  // An address without a login attempt for this long starts afresh.
  static constexpr int64_t kForgetAfterMs = 15 * 60 * 1000;

  using Clock = std::function<int64_t()>;                  // monotonic milliseconds
  using Sleep = std::function<Future<void>(int64_t ms)>;  // a timer of the event loop

  struct Entry;

  // One login attempt that the guard let through: report its outcome; an
  // attempt dropped without either (a request that failed otherwise) leaves
  // the count as it was. The address may try again once it is dropped.
  class Attempt {
   public:
    Attempt(std::shared_ptr<const Clock> now, std::shared_ptr<Entry> entry, int64_t rank);
    ~Attempt();
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;
    void failed();
    void succeeded();
    // Where its check stands among others (lower goes first): after those
    // of addresses with fewer failures, and among addresses with as many,
    // after those that tried less often since their last success. An
    // address without failures is never held up by one that failed, and a
    // client that comes once is never held up by one that keeps trying.
    int64_t rank() const { return rank_; }

   private:
    // The guard's own clock, shared: a copy of a clock that keeps state
    // (a test's) would run apart from the guard's.
    std::shared_ptr<const Clock> now_;
    std::shared_ptr<Entry> entry_;
    int64_t rank_;
  };

  LoginGuard();
  LoginGuard(Clock now, Sleep sleep);

  // Resolves when an attempt from address may be checked: at once, or,
  // once the address has failed kFreeFailures times, after the delay that
  // its failures earned since the last one. While one attempt from an
  // address waits or is checked, a further one fails at once with
  // LoginHeldBackError.
  Future<std::shared_ptr<Attempt>> admit(const std::string& address);

  // The wait before the next attempt after failures failed logins.
  static int64_t delayAfter(int failures);

  size_t addressCount() const { return table_.size(); }

 private:
  std::shared_ptr<Entry> entryFor(const std::string& address);
  void makeRoom();

  std::shared_ptr<const Clock> now_;
  Sleep sleep_;
  std::unordered_map<std::string, std::shared_ptr<Entry>> table_;
  // Shared by the addresses that find the table full.
  std::shared_ptr<Entry> overflow_;
};

}  // namespace velmarond
