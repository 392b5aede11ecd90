#include "web/login_guard.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

#include "log.hpp"
#include "tanvexo/client_key.hpp"

namespace velmarond {

namespace {

// A rank's parts, most significant first: standing (a known address or
// not), failures, and the time the address first asked.
constexpr int kStandingShift = 60;
constexpr int kFailuresShift = 52;
constexpr int kMaxRankedFailures = (1 << (kStandingShift - kFailuresShift)) - 1;
constexpr int64_t kMaxTicket = (int64_t{1} << kFailuresShift) - 1;

int64_t rankOf(bool known, int failures, int64_t askedSinceMs) {
  return (int64_t{known ? 0 : 1} << kStandingShift) +
         (int64_t{std::min(failures, kMaxRankedFailures)} << kFailuresShift) +
         std::clamp<int64_t>(askedSinceMs, 0, kMaxTicket);
}

}  // namespace

struct LoginGuard::Tables {
  struct Failures {
    int count = 0;
    int64_t lastMs = 0;
  };
  struct FirstAsk {
    uint64_t tag = 0;  // the address's keyed hash; 0: empty
    int64_t atMs = 0;
  };
  struct Waiter {
    int64_t sinceMs = 0;
    int64_t lastMs = 0;
    std::list<std::string>::iterator listed;
  };

  Tables() {
    if (RAND_bytes(hashKey.data(), static_cast<int>(hashKey.size())) != 1)
      throw ResourceExhaustedError("no random bytes for the login guard's key");
  }

  Clock now;
  std::unordered_map<std::string, Failures> failed;
  std::unordered_map<std::string, int64_t> known;  // the time of the last success
  // Addresses that asked once, in the bucket of their keyed hash; made at
  // the first ask.
  std::array<unsigned char, 16> hashKey{};
  std::vector<FirstAsk> askedOnce;
  // Addresses that asked again, and their order by the time they last
  // asked, oldest first.
  std::unordered_map<std::string, Waiter> waiting;
  std::list<std::string> askedAgain;
  // Addresses with an attempt waiting or being checked: when it is let through.
  std::unordered_map<std::string, int64_t> underWay;

  Failures failuresOf(const std::string& key, int64_t nowMs) {
    auto it = failed.find(key);
    if (it == failed.end()) return {};
    if (nowMs - it->second.lastMs < kForgetAfterMs) return it->second;
    failed.erase(it);
    return {};
  }

  bool isKnown(const std::string& key, int64_t nowMs) {
    auto it = known.find(key);
    if (it == known.end()) return false;
    if (nowMs - it->second < kKnownForMs) return true;
    known.erase(it);
    return false;
  }

  // The address's keyed hash: its bucket, and its tag there. The key keeps
  // a crowd from choosing addresses that land in another's bucket.
  uint64_t hashOf(const std::string& key) const {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), hashKey.data(), static_cast<int>(hashKey.size()),
         reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest, &length);
    uint64_t h = 0;
    std::memcpy(&h, digest, sizeof h);
    return h == 0 ? 1 : h;
  }

  // The kFirstAskWays entries, side by side, of hash's bucket.
  FirstAsk* bucketOf(uint64_t hash) { return &askedOnce[hash % (kFirstAskSlots / kFirstAskWays) * kFirstAskWays]; }

  // The address's entry among those that asked once; nullptr when it has
  // none.
  FirstAsk* firstAskOf(uint64_t hash) {
    if (askedOnce.empty()) return nullptr;
    FirstAsk* bucket = bucketOf(hash);
    for (size_t i = 0; i < kFirstAskWays; i++)
      if (bucket[i].tag == hash) return &bucket[i];
    return nullptr;
  }

  // Takes the oldest entry of the address's bucket (an empty one is oldest).
  void rememberFirstAsk(uint64_t hash, int64_t nowMs) {
    if (askedOnce.empty()) askedOnce.resize(kFirstAskSlots);
    FirstAsk* bucket = bucketOf(hash);
    FirstAsk* oldest = std::min_element(bucket, bucket + kFirstAskWays, [](const FirstAsk& a, const FirstAsk& b) {
      return (a.tag != 0 ? a.atMs : INT64_MIN) < (b.tag != 0 ? b.atMs : INT64_MIN);
    });
    *oldest = {hash, nowMs};
  }

  void dropStaleWaiters(int64_t nowMs) {
    while (!askedAgain.empty()) {
      auto it = waiting.find(askedAgain.front());
      if (nowMs - it->second.lastMs < kWaitingForgetMs) break;
      waiting.erase(it);
      askedAgain.pop_front();
    }
  }

  // When the address first asked since its last check; now for a new one.
  int64_t askedSince(const std::string& key, int64_t nowMs) {
    dropStaleWaiters(nowMs);
    auto it = waiting.find(key);
    if (it != waiting.end()) {
      Waiter& w = it->second;
      askedAgain.splice(askedAgain.end(), askedAgain, w.listed);
      w.lastMs = nowMs;
      return w.sinceMs;
    }
    const uint64_t hash = hashOf(key);
    FirstAsk* first = firstAskOf(hash);
    if (first == nullptr || nowMs - first->atMs >= kWaitingForgetMs) {
      if (first != nullptr) *first = {};
      rememberFirstAsk(hash, nowMs);
      return nowMs;
    }
    // Asked before: remembered apart from now on while there is room, and
    // by its entry meanwhile.
    const int64_t sinceMs = first->atMs;
    if (waiting.size() < kMaxWaitingAddresses) {
      askedAgain.push_back(key);
      waiting.emplace(key, Waiter{sinceMs, nowMs, std::prev(askedAgain.end())});
      *first = {};
    }
    return sinceMs;
  }

  void endWait(const std::string& key) {
    if (!askedOnce.empty())
      if (FirstAsk* first = firstAskOf(hashOf(key))) *first = {};
    auto it = waiting.find(key);
    if (it == waiting.end()) return;
    askedAgain.erase(it->second.listed);
    waiting.erase(it);
  }

  void recordFailure(const std::string& key, int64_t nowMs) {
    endWait(key);
    auto it = failed.find(key);
    if (it == failed.end()) {
      if (failed.size() >= kMaxAddresses)
        std::erase_if(failed, [&](const auto& kv) { return nowMs - kv.second.lastMs >= kForgetAfterMs; });
      if (failed.size() >= kMaxAddresses) return;
      it = failed.emplace(key, Failures{}).first;
    } else if (nowMs - it->second.lastMs >= kForgetAfterMs) {
      it->second.count = 0;
    }
    it->second.count++;
    it->second.lastMs = nowMs;
  }

  void recordSuccess(const std::string& key, int64_t nowMs) {
    endWait(key);
    failed.erase(key);
    if (known.size() >= kMaxKnownAddresses && known.find(key) == known.end()) {
      auto oldest = std::min_element(known.begin(), known.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
      known.erase(oldest);
    }
    known[key] = nowMs;
  }
};

LoginGuard::LoginGuard() : LoginGuard(steadyMs, sleepAsync) {}

LoginGuard::LoginGuard(Clock now, Sleep sleep) : tables_(std::make_shared<Tables>()), sleep_(std::move(sleep)) {
  tables_->now = std::move(now);
}

int64_t LoginGuard::delayAfter(int failures) {
  if (failures < kFreeFailures) return 0;
  int doublings = failures - kFreeFailures;
  int64_t delay = kFirstDelayMs;
  while (doublings-- > 0 && delay < kLongestDelayMs) delay *= 2;
  return std::min(delay, kLongestDelayMs);
}

size_t LoginGuard::addressCount() const { return tables_->failed.size(); }
size_t LoginGuard::knownCount() const { return tables_->known.size(); }
size_t LoginGuard::waitingCount() const { return tables_->waiting.size(); }

Future<std::shared_ptr<LoginGuard::Attempt>> LoginGuard::admit(const std::string& address) {
  const std::string key = clientKey(address);
  Tables& tables = *tables_;
  const int64_t now = tables.now();
  const Tables::Failures failures = tables.failuresOf(key, now);
  const int64_t askedSinceMs = tables.askedSince(key, now);
  if (auto under = tables.underWay.find(key); under != tables.underWay.end()) {
    const int64_t retryAfterMs = std::max<int64_t>(under->second - now, 0) + kFirstDelayMs;
    throw LoginHeldBackError("another login from this address is under way", retryAfterMs);
  }
  int64_t wait = 0;
  if (failures.count >= kFreeFailures)
    wait = std::clamp<int64_t>(delayAfter(failures.count) - (now - failures.lastMs), 0, delayAfter(failures.count));
  // Owned from here, so that the address is released on every path.
  auto attempt = std::make_shared<Attempt>(tables_, key, rankOf(tables.isKnown(key, now), failures.count, askedSinceMs),
                                           now + wait);
  if (wait > 0) {
    Future<void> waited = sleep_(wait);
    co_await waited;
  }
  co_return attempt;
}

LoginGuard::Attempt::Attempt(std::shared_ptr<Tables> tables, std::string key, int64_t rank, int64_t letThroughAtMs)
    : tables_(std::move(tables)), key_(std::move(key)), rank_(rank) {
  tables_->underWay[key_] = letThroughAtMs;
}

LoginGuard::Attempt::~Attempt() { tables_->underWay.erase(key_); }

void LoginGuard::Attempt::failed() { tables_->recordFailure(key_, tables_->now()); }

void LoginGuard::Attempt::succeeded() { tables_->recordSuccess(key_, tables_->now()); }

}  // namespace velmarond
