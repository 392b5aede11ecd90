// The login guard: slows down password guessing from one client address
// without holding up other clients or the web thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "async.hpp"

namespace velmarond {

class LoginGuard {
 public:
  // Failed logins an address may make before its attempts are delayed.
  static constexpr int kFreeFailures = 3;
  // The first delay, doubled with each further failure up to the longest.
  static constexpr int64_t kFirstDelayMs = 1000;
  static constexpr int64_t kLongestDelayMs = 30000;
  // Addresses remembered at most; the quietest are forgotten first.
  static constexpr size_t kMaxAddresses = 1024;
  // An address without a login attempt for this long starts afresh.
  static constexpr int64_t kForgetAfterMs = 15 * 60 * 1000;

  using Clock = std::function<int64_t()>;                  // monotonic milliseconds
  using Sleep = std::function<Future<void>(int64_t ms)>;  // a timer of the event loop

  struct Entry;

  // One login attempt that the guard let through: report its outcome; an
  // attempt dropped without either (a request that failed otherwise) leaves
  // the count as it was. The next attempt from the same address waits for
  // this one to end.
  class Attempt {
   public:
    Attempt(LoginGuard& guard, std::shared_ptr<Entry> entry, Future<void> done);
    ~Attempt();
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;
    void failed();
    void succeeded();

   private:
    LoginGuard& guard_;
    std::shared_ptr<Entry> entry_;
    Future<void> done_;
  };

  LoginGuard();
  LoginGuard(Clock now, Sleep sleep);

  // Resolves when an attempt from address may be checked: after the
  // attempts before it from that address have ended and, once it has
  // failed kFreeFailures times, after the delay that its failures earned
  // since the last one.
  Future<std::shared_ptr<Attempt>> admit(const std::string& address);

  // The wait before the next attempt after failures failed logins.
  static int64_t delayAfter(int failures);

  size_t addressCount() const { return table_.size(); }

 private:
  std::shared_ptr<Entry> entryFor(const std::string& address);
  void makeRoom();

  Clock now_;
  Sleep sleep_;
  std::unordered_map<std::string, std::shared_ptr<Entry>> table_;
  // Shared by the addresses that find the table full of busy ones.
  std::shared_ptr<Entry> overflow_;
};

}  // namespace velmarond
