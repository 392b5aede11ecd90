// A set of byte strings (received payloads) that forgets by whole
// generations: a key is remembered for at least one window and dropped at
// the second generation change after it was added. Generations change only
// inside calls, never on a timer, and early when the current one fills its
// share of the set's memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "utils/siphash.hpp"

namespace velmarond {

class ExpireHashSet {
 public:
  // Nanoseconds from any fixed origin.
  using Clock = std::function<int64_t()>;

  // What one key costs beyond its own bytes (its node, its heap block and
  // its share of the buckets), counted against the set's bound.
  static constexpr size_t kEntryBytes = 96;

  // The process's monotonic clock (steadyMs) in nanoseconds: a step of the
  // wall clock (NTP setting the time of a board without a real-time clock)
  // must neither freeze nor flush the set.
  static int64_t defaultNow();

  // expire: the window in nanoseconds. maxBytes: what both generations may
  // hold together, each key counted as its length plus kEntryBytes; the
  // current generation that passes half of it becomes the previous one at
  // once, so under a flood keys are remembered for less than a window.
  ExpireHashSet(int64_t expire, size_t maxBytes, Clock now = defaultNow);

  // Ages the generations, then looks in both. Keys are compared whole:
  // two different keys are never taken for one.
  bool contains(std::span<const uint8_t> key);
  // Ages the generations, then adds the key to the current one.
  void incl(std::span<const uint8_t> key);
  // Ages the generations: after two windows since the last change both are
  // emptied, after one window the current one becomes the previous one. A
  // clock that goes back starts the current generation's window again from
  // the new time, so ageing is late by at most one window.
  void check();

  // What the keys held count against maxBytes.
  size_t heldBytes() const { return curBytes_ + prevBytes_; }

 private:
  // Keyed, so that keys chosen by a sender cannot crowd one bucket.
  struct KeyHash {
    using is_transparent = void;
    SipHashKey key;
    size_t operator()(std::string_view s) const noexcept;
  };
  using Generation = std::unordered_set<std::string, KeyHash, std::equal_to<>>;

  void turn(int64_t t);

  int64_t expire_;
  size_t maxBytes_;
  int64_t last_;
  Generation cur_;
  Generation prev_;
  size_t curBytes_ = 0;
  size_t prevBytes_ = 0;
  Clock now_;
};

using ExpireHashSetRef = std::shared_ptr<ExpireHashSet>;

ExpireHashSetRef newExpireHashSet(int64_t expire, size_t maxBytes);
ExpireHashSetRef newExpireHashSet(int64_t expire, size_t maxBytes, ExpireHashSet::Clock now);

}  // namespace velmarond
