#include "utils/expire_hash_set.hpp"

#include <utility>

#include "log.hpp"

namespace velmarond {

int64_t ExpireHashSet::defaultNow() { return steadyMs() * 1'000'000; }

ExpireHashSet::ExpireHashSet(int64_t expire, Clock now) : expire_(expire), now_(std::move(now)) {
  last_ = now_();
}

void ExpireHashSet::check() {
  int64_t t = now_();
  int64_t age = t - last_;
  if (age < 0) {
    last_ = t;
  } else if (age >= 2 * expire_) {
    cur_.clear();
    prev_.clear();
    last_ = t;
  } else if (age >= expire_) {
    prev_ = std::move(cur_);
    cur_.clear();
    last_ = t;
  }
}

bool ExpireHashSet::contains(int64_t key) {
  check();
  return cur_.contains(key) || prev_.contains(key);
}

void ExpireHashSet::incl(int64_t key) {
  check();
  cur_.insert(key);
}

ExpireHashSetRef newExpireHashSet(int64_t expire) { return std::make_shared<ExpireHashSet>(expire); }

ExpireHashSetRef newExpireHashSet(int64_t expire, ExpireHashSet::Clock now) {
  return std::make_shared<ExpireHashSet>(expire, std::move(now));
}

}  // namespace velmarond
