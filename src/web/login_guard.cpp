#include "web/login_guard.hpp"

#include <algorithm>
#include <chrono>

namespace velmarond {

struct LoginGuard::Entry {
  int failures = 0;
  int64_t lastFailureMs = 0;
  int64_t lastSeenMs = 0;
  int active = 0;  // attempts admitted or waiting
  Future<void> tail = readyFuture();
};

namespace {
int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

LoginGuard::LoginGuard() : LoginGuard(steadyMs, sleepAsync) {}

LoginGuard::LoginGuard(Clock now, Sleep sleep)
    : now_(std::move(now)), sleep_(std::move(sleep)), overflow_(std::make_shared<Entry>()) {}

int64_t LoginGuard::delayAfter(int failures) {
  if (failures < kFreeFailures) return 0;
  int doublings = failures - kFreeFailures;
  int64_t delay = kFirstDelayMs;
  while (doublings-- > 0 && delay < kLongestDelayMs) delay *= 2;
  return std::min(delay, kLongestDelayMs);
}

void LoginGuard::makeRoom() {
  const int64_t now = now_();
  std::erase_if(table_, [&](const auto& kv) {
    const Entry& e = *kv.second;
    return e.active == 0 && (e.failures == 0 || now - e.lastSeenMs >= kForgetAfterMs);
  });
  if (table_.size() < kMaxAddresses) return;
  auto quietest = table_.end();
  for (auto it = table_.begin(); it != table_.end(); ++it)
    if (it->second->active == 0 && (quietest == table_.end() || it->second->lastSeenMs < quietest->second->lastSeenMs))
      quietest = it;
  if (quietest != table_.end()) table_.erase(quietest);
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
  entry->active++;
  entry->lastSeenMs = now_();
  Future<void> previous = entry->tail;
  Future<void> done;
  entry->tail = done;
  // Owned from here, so that the next attempt is released on every path.
  auto attempt = std::make_shared<Attempt>(*this, entry, done);
  co_await previous;
  int64_t wait = delayAfter(entry->failures) - (now_() - entry->lastFailureMs);
  if (entry->failures >= kFreeFailures && wait > 0) {
    Future<void> waited = sleep_(wait);
    co_await waited;
  }
  co_return attempt;
}

LoginGuard::Attempt::Attempt(LoginGuard& guard, std::shared_ptr<Entry> entry, Future<void> done)
    : guard_(guard), entry_(std::move(entry)), done_(std::move(done)) {}

LoginGuard::Attempt::~Attempt() {
  entry_->active--;
  entry_->lastSeenMs = guard_.now_();
  done_.complete();
}

void LoginGuard::Attempt::failed() {
  entry_->failures++;
  entry_->lastFailureMs = guard_.now_();
}

void LoginGuard::Attempt::succeeded() { entry_->failures = 0; }

}  // namespace velmarond
