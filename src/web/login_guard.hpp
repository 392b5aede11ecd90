// The login guard: slows down password guessing from one client address
// without holding up other clients or the web thread, and orders the
// password checks so that a crowd of guessing addresses cannot keep the
// operator out. An address here is a client as clientKey counts them (an
// IPv6 address by its /64).
#pragma once

#include <cstdint>
#include <functional>
#include <list>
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
  // Addresses with failures remembered at most. They are kept until they
  // are forgotten (below), so that a client with many addresses cannot wash
  // its failures out of the table; once it is full of them, a new address
  // is taken for one without history and its failures go uncounted (the
  // lane's order still puts it behind the operator's).
  static constexpr size_t kMaxAddresses = 4096;
  // An address without a failure for this long starts afresh.
  static constexpr int64_t kForgetAfterMs = 15 * 60 * 1000;
  // Addresses that logged in, remembered apart from the failures: their
  // checks go ahead of all others. Only a right password adds one, so a
  // crowd cannot push the operator's out.
  static constexpr size_t kMaxKnownAddresses = 64;
  static constexpr int64_t kKnownForMs = int64_t{7} * 24 * 3600 * 1000;
  // Addresses refused for lack of room in the lane are remembered with the
  // time they first asked, so that one that comes back goes ahead of those
  // that asked later: a never-seen address gets its turn however many
  // others ask once. An address that asked once is remembered in the
  // bucket its keyed hash picks (kFirstAskSlots entries, kFirstAskWays to a
  // bucket) until kFirstAskWays later addresses have landed in that bucket:
  // a crowd cannot aim at it, and displaces it only after tens of thousands
  // of new addresses. One that asked again is remembered apart
  // (kMaxWaitingAddresses) and keeps its place until it is checked or has
  // not asked for kWaitingForgetMs.
  static constexpr size_t kFirstAskSlots = 32768;
  static constexpr size_t kFirstAskWays = 16;
  static constexpr size_t kMaxWaitingAddresses = 4096;
  static constexpr int64_t kWaitingForgetMs = 30000;

  using Clock = std::function<int64_t()>;                  // monotonic milliseconds
  using Sleep = std::function<Future<void>(int64_t ms)>;  // a timer of the event loop

  struct Tables;

  // One login attempt that the guard let through: report its outcome; an
  // attempt dropped without either (a request that failed otherwise) leaves
  // the address's standing as it was. The address may try again once it is
  // dropped.
  class Attempt {
   public:
    Attempt(std::shared_ptr<Tables> tables, std::string key, int64_t rank, int64_t letThroughAtMs);
    ~Attempt();
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;
    void failed();
    void succeeded();
    // Where its check stands among others (lower goes first): addresses
    // that logged in recently first, then by fewer failures, then by the
    // time the address first asked since its last check. Refused tries
    // never make an address's standing worse.
    int64_t rank() const { return rank_; }

   private:
    // Shared with the guard: an attempt may outlive it.
    std::shared_ptr<Tables> tables_;
    std::string key_;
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

  // Addresses with failures remembered.
  size_t addressCount() const;
  size_t knownCount() const;
  // Addresses that asked again, remembered with their place.
  size_t waitingCount() const;

 private:
  std::shared_ptr<Tables> tables_;
  Sleep sleep_;
};

}  // namespace velmarond
