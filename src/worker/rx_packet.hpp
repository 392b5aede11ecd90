// A received packet as the worker sees it: the concentrator's record read
// back from JSON, its values with the received bytes, and its classification.
#pragma once

#include <cstdint>
#include <variant>

#include "json/json.hpp"
#include "lorawan/lorawan_packet.hpp"
#include "lorawan/lorawan_utils.hpp"
#include "sx1301/sx1301_hal.hpp"

namespace velmarond {

class WorkerContext;

enum class RxPacketKind : uint8_t {
  RX_INVALID_CRC = 0,
  RX_DUPLICATED = 1,
  RX_INVALID_HEADER = 2,
  RX_PROPRIETARY = 3,
  RX_REJOIN_REQUEST = 4,
  RX_INVALID_JOIN_REQUEST = 5,
  RX_JOIN_REQUEST = 6,
  RX_JOIN_ACCEPT = 7,
  RX_INVALID_MAC_PAYLOAD = 8,
  RX_NO_SESSION = 9,
  RX_INVALID_MIC = 10,
  RX_MAC_PAYLOAD = 11,
  // An uplink whose MIC checks only with a counter not above the last one
  // the session took: a replay.
  RX_REPLAYED_FCNT = 12,
};

// The data frame of kind RX_MAC_PAYLOAD.
struct RxDataFrame {
  DevAddr devAddr{};
  MacPayload macPayload;  // FRMPayload decrypted
};

struct RxPacket {
  uint32_t freq_hz = 0;
  uint8_t if_chain = 0;
  uint8_t status = 0;
  uint32_t count_us = 0;
  uint8_t rf_chain = 0;
  uint8_t modulation = 0;
  uint8_t bandwidth = 0;
  uint32_t datarate = 0;
  uint8_t coderate = 0;
  float rssi = 0;
  float snr = 0;
  float snr_min = 0;
  float snr_max = 0;
  uint16_t crc = 0;
  Bytes payload;

  RxPacketKind kind() const { return kind_; }
  // Changes the kind, dropping what the old kind carried.
  void setKind(RxPacketKind k);
  void setJoinRequest(JoinRequest jr);
  void setMacPayload(DevAddr devAddr, MacPayload mp);

  // The kind's own fields; a Defect for a packet of another kind.
  const JoinRequest& joinRequest() const;
  const DevAddr& devAddr() const;
  const MacPayload& macPayload() const;

 private:
  RxPacketKind kind_ = RxPacketKind::RX_INVALID_CRC;
  std::variant<std::monostate, JoinRequest, RxDataFrame> extra_;
};

// Reads the record's JSON form: every member required, integers kept by
// their low bits, floats from a float or an integer, at most 256 payload
// bytes. KeyError "key not found: .<name>" or JsonKindError.
DriverRxPacket toDriverRxPacket(const Json& j);

// Classifies one record against the worker's sessions and duplicate filter
// (which it updates). Never fails: every problem ends in a kind.
RxPacket toRxPacket(WorkerContext& ctx, const DriverRxPacket& rec);

// The spreading factor of a datarate code: 7 to 12; -1 undefined (0),
// -2 multi-SF, -3 anything else (FSK bit rates).
int sf(uint32_t datarate);
inline int sf(const RxPacket& p) { return sf(p.datarate); }

}  // namespace velmarond
