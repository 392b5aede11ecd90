/*
 * Holds a received packet's radio values, bytes and classification. RxPacket keeps its kind
 * together with a variant, and setKind resets the variant, so no packet carries another kind's
 * data; accessors of the wrong kind throw Defect. toDriverRxPacket reads a record back from JSON,
 * or takes it straight from the radio thread's maker. toRxPacket copies the radio values and runs
 * classify, which filters duplicates, parses the header and checks a data frame against its
 * session, MIC and counter. Any exception there is logged and marks the packet RX_INVALID_CRC.
 */
#include "worker/rx_packet.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "log.hpp"
#include "lorawan/lorawan_region.hpp"
#include "lorawan/lorawan_session.hpp"
#include "worker/worker_context.hpp"

namespace velmarond {

// setJoinRequest and setMacPayload call this first, then store their own data.
void RxPacket::setKind(RxPacketKind k) {
  extra_ = std::monostate{};
  kind_ = k;
}

void RxPacket::setJoinRequest(JoinRequest jr) {
  setKind(RxPacketKind::RX_JOIN_REQUEST);
  extra_ = jr;
}

void RxPacket::setMacPayload(DevAddr devAddr, MacPayload mp) {
  setKind(RxPacketKind::RX_MAC_PAYLOAD);
  extra_ = RxDataFrame{devAddr, std::move(mp)};
}

const JoinRequest& RxPacket::joinRequest() const {
  if (kind_ != RxPacketKind::RX_JOIN_REQUEST) throw Defect("the packet carries no join request");
  return std::get<JoinRequest>(extra_);
}

const DevAddr& RxPacket::devAddr() const {
  if (kind_ != RxPacketKind::RX_MAC_PAYLOAD) throw Defect("the packet carries no data frame");
  return std::get<RxDataFrame>(extra_).devAddr;
}

const MacPayload& RxPacket::macPayload() const {
  if (kind_ != RxPacketKind::RX_MAC_PAYLOAD) throw Defect("the packet carries no data frame");
  return std::get<RxDataFrame>(extra_).macPayload;
}

namespace {

// The key is reported with a leading dot, e.g. "key not found: .rssi".
const Json& required(const Json& obj, const char* key) {
  const Json* v = obj.find(key);
  if (!v) throw KeyError(std::string("key not found: .") + key);
  return *v;
}

const char* kindOf(const Json& v) { return jsonKindName(v.kind()); }

template <class T>
T intMember(const Json& obj, const char* key) {
  const Json& v = required(obj, key);
  if (!v.isInt()) throw JsonKindError("integer", std::string(".") + key, kindOf(v));
  return static_cast<T>(v.asInt());
}

float floatMember(const Json& obj, const char* key) {
  const Json& v = required(obj, key);
  // An integer is taken as well, e.g. an rssi of -120 becomes -120.0f.
  if (!v.isFloat() && !v.isInt()) throw JsonKindError("float, integer", std::string(".") + key, kindOf(v));
  const double d = v.isFloat() ? v.asFloat() : static_cast<double>(v.asInt());
  // Beyond a float it would be an infinity, which the PUSH_DATA text
  // cannot carry.
  if (std::fabs(d) > std::numeric_limits<float>::max())
    throw RangeError("value out of range: ." + std::string(key));
  return static_cast<float>(d);
}

}  // namespace

DriverRxPacket toDriverRxPacket(const Json& j) {
  // As the radio thread made it: the record itself, whose members are valid
  // by construction.
  if (const auto* maker = dynamic_cast<const RxRecordMaker*>(j.objectMaker())) return maker->record();
  DriverRxPacket p{};
  p.freq_hz = intMember<uint32_t>(j, "freq_hz");
  p.if_chain = intMember<uint8_t>(j, "if_chain");
  p.status = intMember<uint8_t>(j, "status");
  p.count_us = intMember<uint32_t>(j, "count_us");
  p.rf_chain = intMember<uint8_t>(j, "rf_chain");
  p.modulation = intMember<uint8_t>(j, "modulation");
  p.bandwidth = intMember<uint8_t>(j, "bandwidth");
  p.datarate = intMember<uint32_t>(j, "datarate");
  p.coderate = intMember<uint8_t>(j, "coderate");
  p.rssi = floatMember(j, "rssi");
  p.snr = floatMember(j, "snr");
  p.snr_min = floatMember(j, "snr_min");
  p.snr_max = floatMember(j, "snr_max");
  p.crc = intMember<uint16_t>(j, "crc");
  p.size = intMember<uint16_t>(j, "size");
  const Json& payload = required(j, "payload");
  if (!payload.isArray()) throw JsonKindError("array", ".payload", kindOf(payload));
  // The array's length is limited to the 256-byte buffer before either copy path runs.
  if (payload.size() > sizeof p.payload)
    throw RangeError("payload array of " + std::to_string(payload.size()) + " elements exceeds 256");
  // Compact bytes are copied as they are, with no per-element checks.
  if (const auto* bytes = payload.compactBytes()) {  // as the radio thread made it
    std::copy(bytes->begin(), bytes->end(), p.payload);
    return p;
  }
  const auto& elems = payload.elems();
  // The same limit, checked here against the element list itself.
  if (elems.size() > sizeof p.payload)
    throw RangeError("payload array of " + std::to_string(elems.size()) + " elements exceeds 256");
  for (size_t i = 0; i < elems.size(); ++i) {
    if (!elems[i].isInt()) throw JsonKindError("integer", ".payload[" + std::to_string(i) + "]", kindOf(elems[i]));
    // Each element keeps its low bits, e.g. 257 becomes 1.
    p.payload[i] = static_cast<uint8_t>(elems[i].asInt());
  }
  return p;
}

// The one-hot codes 0x02 to 0x40 map to SF7 to SF12.
int sf(uint32_t datarate) {
  switch (datarate) {
    case 0: return -1;
    case 0x02: return 7;
    case 0x04: return 8;
    case 0x08: return 9;
    case 0x10: return 10;
    case 0x20: return 11;
    case 0x40: return 12;
    case 0x7E: return -2;
    default: return -3;
  }
}


// Classification

namespace {

// An uplink whose MIC fails with the counter inferred above the last one taken
// is a replay when it checks with the counter it had below it: the device
// really sent it, earlier.
bool isReplay(ByteView data, const MacPayload& mp, const LoraWanSession& s) {
  // Only frames whose dir is 0 are considered, the same direction the counter check in classify
  // treats as uplinks.
  if (dir(mp) != 0) return false;
  // replayedFCntUp gives an earlier 32-bit counter matching the frame's 16 bits, if any. The frame
  // is parsed again with that counter's high half and its MIC rechecked; any parse error counts as
  // no replay.
  const std::optional<uint32_t> earlier = replayedFCntUp(s, mp.fHdr.fCnt16());
  if (!earlier) return false;
  try {
    return verifyMic(parseMacPayload(data, s, static_cast<uint16_t>(*earlier >> 16)), s);
  } catch (const CatchableError&) {
    return false;
  }
}

void classify(WorkerContext& ctx, const DriverRxPacket& rec, RxPacket& p) {
  // The RangeError reaches toRxPacket, which marks the packet RX_INVALID_CRC.
  if (rec.size > sizeof rec.payload)
    throw RangeError("Payload size " + std::to_string(rec.size) + " exceeds 256");
  p.payload.assign(rec.payload, rec.payload + rec.size);
  // Such a packet keeps its bytes and the initial kind RX_INVALID_CRC.
  if (rec.status != STAT_CRC_OK) return;  // kept out of the duplicate filter

  // The payload itself is the key: payloads that merely hash alike are
  // two packets.
  if (ctx.contains(p.payload)) {
    // Any earlier identical payload, valid or not, makes this one a duplicate.
    p.setKind(RxPacketKind::RX_DUPLICATED);
    return;
  }
  // Recorded only after the check, so the first copy passes and every later identical one is a
  // duplicate.
  ctx.incl(p.payload);

  uint8_t mhdr;
  try {
    // A payload whose MHDR cannot be parsed is given its own kind.
    mhdr = parseMHdr(p.payload);
  } catch (const LoraWanPacketError&) {
    p.setKind(RxPacketKind::RX_INVALID_HEADER);
    return;
  }
  const MType t = mType(mhdr);
  switch (t) {
    case MType::PROPRIETARY: p.setKind(RxPacketKind::RX_PROPRIETARY); return;
    case MType::REJOIN_REQUEST: p.setKind(RxPacketKind::RX_REJOIN_REQUEST); return;
    case MType::JOIN_ACCEPT: p.setKind(RxPacketKind::RX_JOIN_ACCEPT); return;
    case MType::JOIN_REQUEST:
      // A join request that fails to parse is RX_INVALID_JOIN_REQUEST; no session is consulted.
      try {
        p.setJoinRequest(parseJoinRequest(p.payload));
      } catch (const LoraWanPacketError&) {
        p.setKind(RxPacketKind::RX_INVALID_JOIN_REQUEST);
      }
      return;
    default: break;
  }
  // A data frame. One too short for its own header is a malformed data
  // frame like any other, whatever device it came from.
  DevAddr devAddr;
  try {
    // Only a parsing error here makes the frame RX_INVALID_MAC_PAYLOAD; any other exception
    // reaches toRxPacket.
    devAddr = parseDevAddr(p.payload);
  } catch (const LoraWanPacketParsingError&) {
    p.setKind(RxPacketKind::RX_INVALID_MAC_PAYLOAD);
    return;
  }
  // The session chooses the keys used for parsing and the MIC.
  LoraWanSessionRef session = ctx.getSession(devAddr);
  if (!session) {
    p.setKind(RxPacketKind::RX_NO_SESSION);
    return;
  }
  MacPayload mp;
  try {
    // Parsing needs the session, for the full counter and the decryption.
    mp = parseMacPayload(p.payload, *session);
  } catch (const CatchableError&) {
    p.setKind(RxPacketKind::RX_INVALID_MAC_PAYLOAD);
    return;
  }
  if (!verifyMic(mp, *session)) {
    // A failed MIC is a replay only if the frame checks under an earlier counter; otherwise it is
    // an invalid MIC.
    p.setKind(isReplay(p.payload, mp, *session) ? RxPacketKind::RX_REPLAYED_FCNT : RxPacketKind::RX_INVALID_MIC);
    return;
  }
  // An uplink whose counter has no 32-bit value above the last one taken.
  if (dir(mp) == 0 && session->fCntUp && mp.fCnt32() <= *session->fCntUp) {
    p.setKind(RxPacketKind::RX_REPLAYED_FCNT);
    return;
  }
  p.setMacPayload(devAddr, std::move(mp));
}

}  // namespace

RxPacket toRxPacket(WorkerContext& ctx, const DriverRxPacket& rec) {
  RxPacket p;
  // The radio values are copied before classifying, so every outcome keeps them.
  p.freq_hz = rec.freq_hz;
  p.if_chain = rec.if_chain;
  p.status = rec.status;
  p.count_us = rec.count_us;
  p.rf_chain = rec.rf_chain;
  p.modulation = rec.modulation;
  p.bandwidth = rec.bandwidth;
  p.datarate = rec.datarate;
  p.coderate = rec.coderate;
  p.rssi = rec.rssi;
  p.snr = rec.snr;
  p.snr_min = rec.snr_min;
  p.snr_max = rec.snr_max;
  p.crc = rec.crc;
  try {
    classify(ctx, rec, p);
  } catch (const std::exception& e) {
    logLine(e.what());
    p.setKind(RxPacketKind::RX_INVALID_CRC);
  }
  return p;
}

}  // namespace velmarond
