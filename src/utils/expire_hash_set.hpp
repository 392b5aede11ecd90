// A set of integers that forgets by whole generations: a key is remembered
// for at least one window and dropped at the second generation change after
// it was added. Generations change only inside calls, never on a timer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_set>

namespace velmarond {

class ExpireHashSet {
 public:
  // Nanoseconds from any fixed origin.
  using Clock = std::function<int64_t()>;

  // The process's monotonic clock (steadyMs) in nanoseconds: a step of the
  // wall clock (NTP setting the time of a board without a real-time clock)
  // must neither freeze nor flush the set.
  static int64_t defaultNow();

  // expire: the window in nanoseconds.
  explicit ExpireHashSet(int64_t expire, Clock now = defaultNow);

  // Ages the generations, then looks in both.
  bool contains(int64_t key);
  // Ages the generations, then adds the key to the current one.
  void incl(int64_t key);
  // Ages the generations: after two windows since the last change both are
  // emptied, after one window the current one becomes the previous one. A
  // clock that goes back starts the current generation's window again from
  // the new time, so ageing is late by at most one window.
  void check();

 private:
  int64_t expire_;
  int64_t last_;
  std::unordered_set<int64_t> cur_;
  std::unordered_set<int64_t> prev_;
  Clock now_;
};

using ExpireHashSetRef = std::shared_ptr<ExpireHashSet>;

ExpireHashSetRef newExpireHashSet(int64_t expire);
ExpireHashSetRef newExpireHashSet(int64_t expire, ExpireHashSet::Clock now);

}  // namespace velmarond
