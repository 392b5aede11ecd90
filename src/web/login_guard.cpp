#include "web/login_guard.hpp"

#include <algorithm>
#include <chrono>

#include "log.hpp"

namespace velmarond {

struct LoginGuard::Entry {
  int failures = 0;
  int64_t attempts = 0;  // since the last success, refused ones included
  int64_t lastFailureMs = 0;
  int64_t lastSeenMs = 0;
  bool busy = false;     // an attempt waits or is being checked
  int64_t readyAtMs = 0;  // when the waiting attempt is let through
};

LoginGuard::LoginGuard() : LoginGuard(steadyMs, sleepAsync) {}

LoginGuard::LoginGuard(Clock now, Sleep sleep)
    : now_(std::make_shared<const Clock>(std::move(now))), sleep_(std::move(sleep)), overflow_(std::make_shared<Entry>()) {}

int64_t LoginGuard::delayAfter(int failures) {
  if (failures < kFreeFailures) return 0;
  int doublings = failures - kFreeFailures;
  int64_t delay = kFirstDelayMs;
  while (doublings-- > 0 && delay < kLongestDelayMs) delay *= 2;
  return std::min(delay, kLongestDelayMs);
}

void LoginGuard::makeRoom() {
  const int64_t now = (*now_)();
  std::erase_if(table_, [&](const auto& kv) {
    const Entry& e = *kv.second;
    return !e.busy && (e.failures == 0 || now - e.lastSeenMs >= kForgetAfterMs);
  });
}

std::shared_ptr<LoginGuard::Entry> LoginGuard::entryFor(const std::string& address) {
  auto it = table_.find(address);
  if (it != table_.end()) return it->second;
  if (table_.size() >= kMaxAddresses) makeRoom();
  if (table_.size() >= kMaxAddresses) return overflow_;
  return table_.emplace(address, std::make_shared<Entry>()).first->second;
}

Future<std::shared_ptr<LoginGuard::Attempt>> LoginGuard::admit(const std::string& address) {
  std::shared_ptr<Entry> entry = entryFor(address);
  const int64_t now = (*now_)();
  if (now - entry->lastSeenMs >= kForgetAfterMs) {
    entry->failures = 0;
    entry->attempts = 0;
  }
  entry->lastSeenMs = now;
  const int64_t triedBefore = entry->attempts++;
  if (entry->busy) {
    const int64_t retryAfterMs = std::max<int64_t>(entry->readyAtMs - now, 0) + kFirstDelayMs;
    throw LoginHeldBackError("another login from this address is waiting", retryAfterMs);
  }
  int64_t wait = 0;
  if (entry->failures >= kFreeFailures)
    wait = std::clamp<int64_t>(delayAfter(entry->failures) - (now - entry->lastFailureMs), 0,
                               delayAfter(entry->failures));
  entry->readyAtMs = now + wait;
  // Owned from here, so that the address is released on every path.
  const int64_t rank = (int64_t{entry->failures} << 32) + std::min<int64_t>(triedBefore, (int64_t{1} << 32) - 1);
  auto attempt = std::make_shared<Attempt>(now_, entry, rank);
  if (wait > 0) {
    Future<void> waited = sleep_(wait);
    co_await waited;
  }
  co_return attempt;
}

LoginGuard::Attempt::Attempt(std::shared_ptr<const Clock> now, std::shared_ptr<Entry> entry, int64_t rank)
    : now_(std::move(now)), entry_(std::move(entry)), rank_(rank) {
  entry_->busy = true;
}

LoginGuard::Attempt::~Attempt() {
  entry_->busy = false;
  try {
    entry_->lastSeenMs = (*now_)();
  } catch (...) {
    // A clock that cannot be read leaves the address's last time as it was.
    logLine("login guard: clock not read: " + describeError(std::current_exception()));
  }
}

void LoginGuard::Attempt::failed() {
  entry_->failures++;
  entry_->lastFailureMs = (*now_)();
}

void LoginGuard::Attempt::succeeded() {
  entry_->failures = 0;
  entry_->attempts = 0;
}

}  // namespace velmarond
