/*
 * Resolves the UDP forwards' server names without the caller ever waiting. systemNameLookup runs
 * getaddrinfo on a detached thread, capped by a shared counter. ForwardNames keeps one Entry per
 * name: the last address, the last failure and a shared Pending slot that the look-up's callback
 * fills under its mutex. Each address() call collects a finished or timed-out look-up, starts a
 * new one when the kept address is stale or the retry delay has passed, then collects again so an
 * immediate answer counts at once. keepOnly forgets unlisted names and primes the listed ones the
 * same way.
 */
#include "worker/forward_names.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>

#include "log.hpp"

namespace velmarond {

namespace {

// Look-up threads that have not yet returned, abandoned ones included.
std::atomic<int> lookupsRunning{0};

// Gives the first IPv4 or IPv6 address getaddrinfo lists for the name. EAI_SYSTEM yields a fixed
// text; any other error code yields gai_strerror's text.
NameLookupResult getAddress(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (rc != 0) return {std::nullopt, rc == EAI_SYSTEM ? std::string("name look-up failed") : gai_strerror(rc)};
  NameLookupResult out;
  // Stops at the first usable address; entries of other families are skipped.
  for (const addrinfo* a = found; a && !out.address; a = a->ai_next) {
    // s_addr is in network order, and ntohl turns it into the host-order integer that address_v4's
    // constructor takes.
    if (a->ai_family == AF_INET)
      out.address = boost::asio::ip::address_v4(
          ntohl(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr));
    else if (a->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      boost::asio::ip::address_v6::bytes_type bytes;
      std::copy(std::begin(in6->sin6_addr.s6_addr), std::end(in6->sin6_addr.s6_addr), bytes.begin());
      // The scope id is kept so a link-local address stays tied to its interface.
      out.address = boost::asio::ip::address_v6(bytes, in6->sin6_scope_id);
    }
  }
  ::freeaddrinfo(found);
  // Reached when the list held no IPv4 or IPv6 entry.
  if (!out.address) out.error = "no address for the name";
  return out;
}

}  // namespace

void systemNameLookup(const std::string& name, std::function<void(NameLookupResult)> done) {
  // fetch_add returns the count before this call, so with a limit of 4 the fifth concurrent call
  // sees 4, undoes its increment and has done called synchronously on the caller's thread.
  if (lookupsRunning.fetch_add(1) >= kMaxNameLookupsRunning) {
    --lookupsRunning;
    done({std::nullopt, "too many name look-ups running"});
    return;
  }
  // Creating the thread can throw; the counter is then given back and done still receives an
  // outcome.
  try {
    // Detached: a resolver that never answers keeps only this thread, which
    // counts against kMaxNameLookupsRunning until it returns.
    std::thread([name, done] {
      NameLookupResult result;
      try {
        result = getAddress(name);
      } catch (const std::exception& e) {
        result.error = e.what();
      }
      // done runs before the decrement, so the slot stays counted while the callback runs.
      done(std::move(result));
      --lookupsRunning;
    }).detach();
  } catch (const std::exception& e) {
    --lookupsRunning;
    done({std::nullopt, std::string("cannot start a name look-up: ") + e.what()});
  }
}

// What a look-up's thread hands back.
struct ForwardNames::Pending {
  std::mutex mutex;
  bool done = false;
  NameLookupResult result;
};

ForwardNames::ForwardNames(NameLookup lookup, Clock clock)
    : lookup_(std::move(lookup)), clock_(clock ? std::move(clock) : Clock(steadyMs)) {}

// Under the lock, moves a finished look-up's outcome into the entry, or abandons one that has run
// kNameLookupTimeoutMs or longer. The callback holds its own shared_ptr to Pending, so a late
// answer after reset lands in an object nobody reads.
void ForwardNames::collect(Entry& e, int64_t now) {
  if (!e.pending) return;
  NameLookupResult result;
  {
    std::lock_guard<std::mutex> lock(e.pending->mutex);
    if (!e.pending->done) {
      if (now - e.pendingSince < kNameLookupTimeoutMs) return;
      // Abandoned: its answer, should one come, goes nowhere.
      e.pending.reset();
      e.failure = "name look-up timed out after " + std::to_string(kNameLookupTimeoutMs) + " ms";
      e.failedAt = now;
      return;
    }
    result = std::move(e.pending->result);
  }
  e.pending.reset();
  // A success replaces the address and clears the failure. A failure leaves any earlier address in
  // place, so address() keeps serving it.
  if (result.address) {
    e.address = result.address;
    e.resolvedAt = now;
    e.failure.clear();
  } else {
    e.failure = result.error.empty() ? std::string("name look-up failed") : result.error;
    e.failedAt = now;
  }
}

// Example: an address found at 10000 ms is used without a new look-up until 70000 ms; a failure at
// 20000 ms holds off retries until 25000 ms.
void ForwardNames::startIfDue(const std::string& name, Entry& e, int64_t now) {
  if (e.pending) return;
  if (e.address && now - e.resolvedAt < kNameReuseMs) return;
  if (!e.failure.empty() && now - e.failedAt < kNameRetryMs) return;
  auto pending = std::make_shared<Pending>();
  e.pending = pending;
  e.pendingSince = now;
  // The callback captures only Pending, never the Entry, so it stays valid if keepOnly erases the
  // entry meanwhile.
  lookup_(name, [pending](NameLookupResult result) {
    std::lock_guard<std::mutex> lock(pending->mutex);
    pending->result = std::move(result);
    pending->done = true;
  });
}

ForwardNames::Answer ForwardNames::address(const std::string& name) {
  const int64_t now = clock_();
  Entry& e = entries_[name];
  collect(e, now);
  startIfDue(name, e, now);
  collect(e, now);  // a look-up may answer at once
  // The address wins over a failure, so a failed refresh still serves the old address.
  if (e.address) return {e.address, {}};
  if (!e.failure.empty()) return {std::nullopt, e.failure};
  return {std::nullopt, "name not resolved yet"};
}

void ForwardNames::keepOnly(const std::unordered_set<std::string>& names) {
  // Erasing an entry with a look-up in flight only orphans its Pending.
  std::erase_if(entries_, [&names](const auto& entry) { return !names.contains(entry.first); });
  const int64_t now = clock_();
  for (const std::string& name : names) {
    Entry& e = entries_[name];
    collect(e, now);
    startIfDue(name, e, now);
  }
}

}  // namespace velmarond
