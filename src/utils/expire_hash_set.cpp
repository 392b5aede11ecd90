/*
 * Keeps two generations of keys. Each call first ages them by the clock; lookups check both
 * generations, and insertions go to the current one. The current generation is retired early once
 * its counted bytes would pass half the bound. The hash key is drawn once, and both generations
 * share it.
 */
#include "utils/expire_hash_set.hpp"

#include <utility>

#include "log.hpp"

namespace velmarond {

namespace {

std::string_view asText(std::span<const uint8_t> key) {
  return {reinterpret_cast<const char*>(key.data()), key.size()};
}

}  // namespace

size_t ExpireHashSet::KeyHash::operator()(std::string_view s) const noexcept {
  return static_cast<size_t>(siphash24(key, {reinterpret_cast<const uint8_t*>(s.data()), s.size()}));
}

int64_t ExpireHashSet::defaultNow() { return steadyMs() * 1'000'000; }

ExpireHashSet::ExpireHashSet(int64_t expire, size_t maxBytes, Clock now)
    : expire_(expire), maxBytes_(maxBytes), now_(std::move(now)) {
  const KeyHash hash{randomSipHashKey()};
  cur_ = Generation(0, hash);
  prev_ = Generation(0, hash);
  last_ = now_();
}

void ExpireHashSet::turn(int64_t t) {
  prev_ = std::move(cur_);
  prevBytes_ = curBytes_;
  cur_ = Generation(0, prev_.hash_function());
  curBytes_ = 0;
  last_ = t;
}

void ExpireHashSet::check() {
  int64_t t = now_();
  int64_t age = t - last_;
  // When two windows or more have passed, two turns empty both generations. With a 10 ms window
  // and 25 ms since the last change, nothing held survives.
  if (age < 0) {
    last_ = t;
  } else if (age >= 2 * expire_) {
    turn(t);
    turn(t);
  } else if (age >= expire_) {
    turn(t);
  }
}

bool ExpireHashSet::contains(std::span<const uint8_t> key) {
  check();
  const std::string_view k = asText(key);
  return cur_.contains(k) || prev_.contains(k);
}

void ExpireHashSet::incl(std::span<const uint8_t> key) {
  check();
  const std::string_view k = asText(key);
  if (cur_.contains(k)) return;
  const size_t cost = key.size() + kEntryBytes;
  // With maxBytes 1000, a 10-byte key costs 106. After four such keys the current generation holds
  // 424, and the fifth (530 > 500) turns it first.
  if (curBytes_ + cost > maxBytes_ / 2) turn(now_());
  cur_.emplace(k);
  curBytes_ += cost;
}

ExpireHashSetRef newExpireHashSet(int64_t expire, size_t maxBytes) {
  return std::make_shared<ExpireHashSet>(expire, maxBytes);
}

ExpireHashSetRef newExpireHashSet(int64_t expire, size_t maxBytes, ExpireHashSet::Clock now) {
  return std::make_shared<ExpireHashSet>(expire, maxBytes, std::move(now));
}

}  // namespace velmarond
