// The gateway's small LoRaWAN 1.0 network-server side: the devices allowed to
// join over the air, the table of live sessions, and the answer to a join
// request. Built once from the "lorawan_conf" section of the configuration;
// used by one thread only.
#pragma once

#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "errors.hpp"
#include "json.hpp"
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

struct LoraWanSessionManager {
  Region region = Region::AS_920_923;
  // In configuration order; fixed after construction.
  std::vector<OtaaDevice> otaa;
  // The live sessions, at most one per DevAddr.
  std::unordered_map<DevAddr, LoraWanSessionRef, DevAddrHash> sessions;

  // The session stored for devAddr, or null.
  LoraWanSessionRef getSession(const DevAddr& devAddr) const;
  // Removes the session for devAddr, if any.
  void delSession(const DevAddr& devAddr);
  // Answers a join request from a configured device whose MIC checks with a
  // join accept ready for the radio, and stores the new session under the
  // device's DevAddr. None for an unknown device or a wrong MIC.
  std::optional<LoraWanPacket> accept(const JoinRequest& request);
};

using LoraWanSessionManagerRef = std::shared_ptr<LoraWanSessionManager>;

// Reads "region", "otaa" and "abp" of the lorawan_conf value (null: absent)
// and logs one line per configured device. LoraWanSessionManagerError on the
// first member that is missing or invalid; no key is ever put into a message
// or a log line.
LoraWanSessionManagerRef newLoraWanSessionManager(const Json* conf);
LoraWanSessionManagerRef newLoraWanSessionManager(const Json& conf);

}  // namespace velmarond
