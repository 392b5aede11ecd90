/*
 * Merges the members of a large object that share a name. A linear-probing table records where
 * each name first appears. A later member with the same name gives its value to that first member
 * and has its position listed. One compaction pass then removes the listed members and keeps
 * everyone else in order. hashes must hold one hash per member, in member order.
 */
#include "json/json_names.hpp"

#include <utility>

namespace velmarond::jsontext {

void dropRepeatedNames(JsonObject& members, const std::vector<uint64_t>& hashes, std::vector<uint64_t>& slots,
                       std::vector<size_t>& later) {
  const size_t n = members.size();
  // Keeps the table at most two-thirds full; for example, n = 100 grows 64 to 128 to 256.
  size_t size = 64;
  while (size < n + n / 2) size *= 2;
  slots.assign(size, 0);
  const size_t mask = size - 1;
  // A slot holds the member's position + 1 in its low bits and the top of
  // its hash above them; 0 is empty.
  constexpr uint64_t kPositionMask = (uint64_t{1} << 40) - 1;
  constexpr size_t kAhead = 8;
  later.clear();
  for (size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) __builtin_prefetch(&slots[hashes[i + kAhead] & mask]);
    // Bits above the position field act as a tag, so most unequal names are skipped without
    // comparing strings.
    const uint64_t tag = hashes[i] & ~kPositionMask;
    for (size_t s = hashes[i] & mask;; s = (s + 1) & mask) {
      const uint64_t slot = slots[s];
      if (slot == 0) {
        slots[s] = tag | (i + 1);
        break;
      }
      if ((slot & ~kPositionMask) != tag) continue;
      JsonMember& first = members[static_cast<size_t>((slot & kPositionMask) - 1)];
      if (first.first == members[i].first) {
        first.second = std::move(members[i].second);
        later.push_back(i);
        break;
      }
    }
  }
  if (later.empty()) return;
  // Members before the first repeat already sit in place, so compaction starts there.
  size_t kept = later[0];
  size_t next = 0;  // in later
  for (size_t i = later[0]; i < n; ++i) {
    if (next < later.size() && later[next] == i) {
      ++next;
      continue;
    }
    members[kept++] = std::move(members[i]);
  }
  members.erase(members.begin() + static_cast<std::ptrdiff_t>(kept), members.end());
}

}  // namespace velmarond::jsontext
