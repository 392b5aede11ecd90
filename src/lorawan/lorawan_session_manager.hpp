// The gateway's small LoRaWAN 1.0 network-server side: the devices allowed to
// join over the air, the table of live sessions, and the answer to a join
// request. Built once from the "lorawan_conf" section of the configuration;
// used by one thread only.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "errors.hpp"
#include "json/json.hpp"
#include "lorawan/lorawan_packet.hpp"
#include "lorawan/lorawan_region.hpp"
#include "lorawan/lorawan_session.hpp"
#include "lorawan/lorawan_utils.hpp"

namespace velmarond {

class LoraWanSessionManagerError : public CatchableError {
 public:
  using CatchableError::CatchableError;
};

// A device allowed to join; it always gets this DevAddr and NetID.
struct OtaaDevice {
  Eui appEui{};
  Eui devEui{};
  DevAddr devAddr{};
  NetId netId{};
  AesKey appKey{};
};

// The DevNonces one device has used in its join requests, the oldest
// forgotten first beyond the capacity.
class DevNonceHistory {
 public:
  // How many DevNonces are remembered per device.
  static constexpr size_t kCapacity = 1024;

  bool contains(const DevNonce& nonce) const { return known_.contains(key(nonce)); }
  // Remembers the nonce as the newest (nothing changes if it is known).
  void add(const DevNonce& nonce);
  // Oldest first.
  const std::deque<DevNonce>& inOrder() const { return order_; }

 private:
  static uint16_t key(const DevNonce& n) { return static_cast<uint16_t>(n[0] | (n[1] << 8)); }
  std::deque<DevNonce> order_;
  std::unordered_set<uint16_t> known_;
};

struct EuiHash {
  size_t operator()(const Eui& e) const noexcept {
    uint64_t v = 0;
    for (uint8_t b : e) v = (v << 8) | b;
    return std::hash<uint64_t>{}(v);
  }
};

// How a join request was answered.
enum class JoinOutcome : uint8_t {
  NO_OTAA_RECORD,    // no configured device, or a MIC that does not check
  DEV_NONCE_REUSED,  // a replay: the device used this DevNonce before
  ACCEPTED,
  // Accepted, but its session and DevNonce could not be kept where they
  // outlive the process: not answered, so that it cannot be replayed later.
  NOT_STORED,
};

struct JoinAnswer {
  JoinOutcome outcome = JoinOutcome::NO_OTAA_RECORD;
  // The join accept ready for the radio, when accepted.
  std::optional<LoraWanPacket> joinAccept;
  // Why it was not stored (NOT_STORED).
  std::string failure;
};

struct LoraWanSessionManager {
  Region region = Region::AS_920_923;
  // In configuration order; fixed after construction.
  std::vector<OtaaDevice> otaa;
  // The live sessions, at most one per DevAddr.
  std::unordered_map<DevAddr, LoraWanSessionRef, DevAddrHash> sessions;
  // The DevNonces of accepted join requests, by DevEUI, for the life of the
  // process.
  std::unordered_map<Eui, DevNonceHistory, EuiHash> devNonces;

  // The session stored for devAddr, or null.
  LoraWanSessionRef getSession(const DevAddr& devAddr) const;
  // Removes the session for devAddr, if any.
  void delSession(const DevAddr& devAddr);
  // Answers a join request from a configured device whose MIC checks and
  // whose DevNonce is new with a join accept ready for the radio, remembers
  // the DevNonce and stores the new session under the device's DevAddr.
  // Anything else changes nothing.
  JoinAnswer accept(const JoinRequest& request);
};

using LoraWanSessionManagerRef = std::shared_ptr<LoraWanSessionManager>;

// Reads "region", "otaa" and "abp" of the lorawan_conf value (null: absent)
// and logs one line per configured device. LoraWanSessionManagerError on the
// first member that is missing or invalid; no key is ever put into a message
// or a log line.
LoraWanSessionManagerRef newLoraWanSessionManager(const Json* conf);
LoraWanSessionManagerRef newLoraWanSessionManager(const Json& conf);

}  // namespace velmarond
