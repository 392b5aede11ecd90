// The addresses of the UDP forwards' server names. A name is looked up off
// the event loop, with a time limit, and its address kept for a while, so
// that a slow or silent name server costs only the datagrams of the forwards
// that need it: nothing ever waits for a look-up.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace velmarond {

// How long a look-up may take before its forward's datagrams are failed
// with "name look-up timed out"; the system's resolver may go on longer.
inline constexpr int64_t kNameLookupTimeoutMs = 3000;
// How long an address found is used before the name is looked up again (in
// the background; the address serves on meanwhile, and as long as look-ups
// fail).
inline constexpr int64_t kNameReuseMs = 60000;
// How long after a failed look-up the next one may start.
inline constexpr int64_t kNameRetryMs = 5000;
// Look-ups running at once in the system's resolver, abandoned ones
// included; beyond that a look-up fails at once.
inline constexpr int kMaxNameLookupsRunning = 4;

// The outcome of one look-up: the name's first address, or why there is none.
struct NameLookupResult {
  std::optional<boost::asio::ip::address> address;
  std::string error;
};

// Starts looking up name and returns at once; done is called once, from any
// thread, with the outcome.
using NameLookup = std::function<void(const std::string& name, std::function<void(NameLookupResult)> done)>;

// The system's resolver (getaddrinfo) on a thread of its own per look-up.
void systemNameLookup(const std::string& name, std::function<void(NameLookupResult)> done);

// The worker's names and what it knows of them. Used by one thread (the
// worker's event loop); only the look-ups' answers come from elsewhere.
class ForwardNames {
 public:
  using Clock = std::function<int64_t()>;  // milliseconds, monotonic

  explicit ForwardNames(NameLookup lookup = systemNameLookup, Clock clock = {});

  struct Answer {
    std::optional<boost::asio::ip::address> address;
    std::string failure;  // when there is no address
  };
  // The address to send to now, never waiting: the one kept for the name,
  // else why there is none ("name not resolved yet", the last look-up's
  // error, "name look-up timed out after 3000 ms"). Starts a look-up when
  // the address is missing or older than kNameReuseMs and none is running.
  Answer address(const std::string& name);
  // Starts the look-ups of names not known yet, and forgets the others.
  void keepOnly(const std::unordered_set<std::string>& names);

 private:
  struct Pending;
  struct Entry {
    std::optional<boost::asio::ip::address> address;
    int64_t resolvedAt = 0;
    std::string failure;
    int64_t failedAt = 0;
    std::shared_ptr<Pending> pending;
    int64_t pendingSince = 0;
  };
  void collect(Entry& e, int64_t now);
  void startIfDue(const std::string& name, Entry& e, int64_t now);

  NameLookup lookup_;
  Clock clock_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace velmarond
