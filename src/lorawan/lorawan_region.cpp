/*
 * Converts the transmit packet between its record, its JSON form and the library's lgw_pkt_tx_s,
 * and estimates its time on air. Each enumeration's name table is indexed by the enum value, so
 * toString and parseByName depend on the tables keeping the enum order. JSON is read through
 * member, which checks presence and kind before any value is used. The mode read from JSON decides
 * which parameter group is read and stored in the variant. to_lgw_pkt_tx_s and timeOnAir both cap
 * the payload at 256 bytes, so the estimate matches what is sent.
 */
#include "lorawan/lorawan_region.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "lorawan/lorawan_utils.hpp"

namespace velmarond {

namespace {

constexpr std::array<const char*, 2> kModeNames{"PM_FSK", "PM_LORA"};
constexpr std::array<const char*, 3> kBandwidthNames{"BW_125", "BW_250", "BW_500"};
constexpr std::array<const char*, 6> kSfNames{"SF_7", "SF_8", "SF_9", "SF_10", "SF_11", "SF_12"};
constexpr std::array<const char*, 4> kCrNames{"CR_4_5", "CR_4_6", "CR_4_7", "CR_4_8"};

template <class E, size_t N>
E parseByName(std::string_view text, const std::array<const char*, N>& names) {
  // The index of the first matching name becomes the enum value.
  for (size_t i = 0; i < N; i++)
    if (styleEqual(text, names[i])) return static_cast<E>(i);
  throw ValueError("Invalid enum value: " + std::string(text));
}

// A required member: KeyError naming shownPath when absent (or when obj is
// not an object), JsonKindError naming path when of another kind.
const Json& member(const Json& obj, const char* key, JsonKind kind, const std::string& path,
                   const std::string& shownPath) {
  const Json* v = obj.find(key);
  if (!v) throw KeyError("key not found: " + shownPath);
  if (v->kind() != kind) throw JsonKindError(jsonKindName(kind), path, jsonKindName(v->kind()));
  return *v;
}

const Json& member(const Json& obj, const char* key, JsonKind kind) {
  // Both errors show the same path here, such as ".freq".
  const std::string path = std::string(".") + key;
  return member(obj, key, kind, path, path);
}

uint8_t bandwidthCode(LoraBandwidth bw) {
  switch (bw) {
    // Codes for the record's bandwidth field shrink as the band widens, and any value outside the
    // three gives 0.
    case BW_125: return 3;
    case BW_250: return 2;
    case BW_500: return 1;
  }
  return 0;
}

}  // namespace

// at throws std::out_of_range for a value past its table, which a cast can produce.
std::string toString(PacketMode v) { return kModeNames.at(v); }
std::string toString(LoraBandwidth v) { return kBandwidthNames.at(v); }
std::string toString(SpreadingFactor v) { return kSfNames.at(v); }
std::string toString(CodingRate v) { return kCrNames.at(v); }

template <>
PacketMode parseEnum<PacketMode>(std::string_view text) {
  return parseByName<PacketMode>(text, kModeNames);
}
template <>
LoraBandwidth parseEnum<LoraBandwidth>(std::string_view text) {
  return parseByName<LoraBandwidth>(text, kBandwidthNames);
}
template <>
SpreadingFactor parseEnum<SpreadingFactor>(std::string_view text) {
  return parseByName<SpreadingFactor>(text, kSfNames);
}
template <>
CodingRate parseEnum<CodingRate>(std::string_view text) {
  return parseByName<CodingRate>(text, kCrNames);
}

JsonKindError::JsonKindError(const std::string& wanted, const std::string& path, const std::string& got)
    : ValueError("Incorrect JSON kind. Wanted '" + wanted + "' in '" + path + "' but got '" + got + "'.") {}

void LoraWanPacket::setMode(PacketMode m) {
  // The same mode keeps the current parameters. A switch replaces the variant with a
  // default-constructed group, which is how the old fields are cleared.
  if (m == mode()) return;
  if (m == PM_LORA)
    params = LoraParams{};
  else
    params = FskParams{};
}

const FskParams& LoraWanPacket::fsk() const {
  if (auto* p = std::get_if<FskParams>(&params)) return *p;
  throw Defect("FSK parameters of a PM_LORA packet");
}
// Shares the check with the const overload; the cast removes only the const that as_const added.
FskParams& LoraWanPacket::fsk() { return const_cast<FskParams&>(std::as_const(*this).fsk()); }

const LoraParams& LoraWanPacket::lora() const {
  if (auto* p = std::get_if<LoraParams>(&params)) return *p;
  throw Defect("LoRa parameters of a PM_FSK packet");
}
LoraParams& LoraWanPacket::lora() { return const_cast<LoraParams&>(std::as_const(*this).lora()); }

Json toJson(PacketMode v) { return Json(toString(v)); }
Json toJson(LoraBandwidth v) { return Json(toString(v)); }
Json toJson(SpreadingFactor v) { return Json(toString(v)); }
Json toJson(CodingRate v) { return Json(toString(v)); }

Json toJson(const LoraWanPacket& pkt) {
  Json j = Json::object({
      {"payload", Json::bytes(pkt.payload)},
      {"power", static_cast<int>(pkt.power)},
      {"freq", pkt.freq},
      {"mode", toJson(pkt.mode())},
  });
  if (pkt.mode() == PM_LORA) {
    const LoraParams& p = pkt.lora();
    j.set("invert", p.invert);
    j.set("bw", toJson(p.bw));
    j.set("sf", toJson(p.sf));
    j.set("cr", toJson(p.cr));
  } else {
    const FskParams& p = pkt.fsk();
    j.set("bitrate", p.bitrate);
    j.set("fdev", static_cast<int>(p.fdev));
  }
  return j;
}

LoraWanPacket toLoraWanPacket(const Json& j) {
  LoraWanPacket pkt;

  // Members are read in a fixed order, so the first missing or mistyped one decides the error.
  const Json& payload = member(j, "payload", JsonKind::Array);
  pkt.payload.reserve(payload.size());
  for (size_t i = 0; i < payload.size(); i++) {
    const Json& e = payload[i];
    // A non-integer element reports its own path, such as ".payload[3]" for the fourth.
    if (!e.isInt()) throw JsonKindError("integer", ".payload[" + std::to_string(i) + "]", jsonKindName(e.kind()));
    pkt.payload.push_back(static_cast<uint8_t>(e.asInt()));
  }

  int64_t power = member(j, "power", JsonKind::Int).asInt();
  if (power < -128 || power > 127) throw RangeError("power out of range -128..127: " + std::to_string(power));
  pkt.power = static_cast<int8_t>(power);

  pkt.freq = static_cast<uint32_t>(member(j, "freq", JsonKind::Int).asInt());

  // mode passes "mode" for its KeyError text and ".mode" for its JsonKindError.
  PacketMode mode = parseEnum<PacketMode>(member(j, "mode", JsonKind::String, ".mode", "mode").asString());
  // Only the chosen mode's members are required; those of the other mode are never read.
  if (mode == PM_FSK) {
    FskParams p;
    p.bitrate = static_cast<uint32_t>(member(j, "bitrate", JsonKind::Int).asInt());
    p.fdev = static_cast<uint8_t>(member(j, "fdev", JsonKind::Int).asInt());
    pkt.params = p;
  } else {
    LoraParams p;
    p.invert = member(j, "invert", JsonKind::Bool).asBool();
    p.bw = parseEnum<LoraBandwidth>(member(j, "bw", JsonKind::String).asString());
    p.sf = parseEnum<SpreadingFactor>(member(j, "sf", JsonKind::String).asString());
    p.cr = parseEnum<CodingRate>(member(j, "cr", JsonKind::String).asString());
    pkt.params = p;
  }
  return pkt;
}

lgw_pkt_tx_s to_lgw_pkt_tx_s(const LoraWanPacket& pkt) {
  lgw_pkt_tx_s tx;
  // Every field not set below stays zero, including the LoRa fields on an FSK packet and the FSK
  // deviation on a LoRa one.
  std::memset(&tx, 0, sizeof tx);
  tx.freq_hz = pkt.freq;
  tx.tx_mode = 0;  // immediate
  tx.count_us = 0;
  tx.rf_chain = 0;
  tx.rf_power = pkt.power;
  if (pkt.mode() == PM_LORA) {
    const LoraParams& p = pkt.lora();
    tx.modulation = MOD_LORA;
    tx.bandwidth = bandwidthCode(p.bw);
    // The code doubles with each step from SF_7: SF_7 gives 0x02, SF_9 (2) gives 0x08 and SF_12
    // (5) gives 0x40.
    tx.datarate = 0x02u << p.sf;
    // CodingRate values 0 to 3 become 1 to 4, so CR_4_5 gives 1.
    tx.coderate = static_cast<uint8_t>(p.cr + 1);
    tx.invert_pol = p.invert;
  } else {
    const FskParams& p = pkt.fsk();
    tx.modulation = MOD_FSK;
    tx.datarate = p.bitrate;
    tx.f_dev = p.fdev;
  }
  tx.preamble = 8;
  size_t n = pkt.payload.size() < sizeof tx.payload ? pkt.payload.size() : sizeof tx.payload;
  tx.size = static_cast<uint16_t>(n);
  // Skipped for an empty payload, whose data() may be null.
  if (n) std::memcpy(tx.payload, pkt.payload.data(), n);
  return tx;
}

std::chrono::microseconds timeOnAir(const LoraWanPacket& pkt) {
  // Capped like the transmit record, so a longer payload is timed as 256 bytes.
  const double bytes = static_cast<double>(std::min<size_t>(pkt.payload.size(), 256));
  double seconds;
  if (pkt.mode() == PM_LORA) {
    const LoraParams& p = pkt.lora();
    // SF_7 (0) to SF_12 (5) become 7 to 12.
    const int sf = 7 + p.sf;
    const double bandwidthHz = p.bw == BW_125 ? 125e3 : p.bw == BW_250 ? 250e3 : 500e3;
    const double symbol = std::ldexp(1.0, sf) / bandwidthHz;
    const int lowRate = sf >= 11 && p.bw == BW_125 ? 1 : 0;
    // Worked case for SF7, 125 kHz, CR_4_5 and 10 bytes: the symbol lasts 128 / 125000 s = 1.024
    // ms, blocks = ceil(96 / 28) = 4, payloadSymbols = 8 + 4 * 5 = 28, and the total is (12.25 +
    // 28) * 1.024 ms = 41216 µs.
    const double blocks = std::ceil((8 * bytes - 4 * sf + 28 + 16) / (4.0 * (sf - 2 * lowRate)));
    // For short payloads at high spreading factors the block count can go negative; the max keeps
    // at least the 8 base symbols.
    const double payloadSymbols = 8 + std::max(blocks * (p.cr + 1 + 4), 0.0);
    seconds = (8 + 4.25 + payloadSymbols) * symbol;
  } else {
    const uint32_t bitrate = pkt.fsk().bitrate;
    // A zero bitrate would divide by zero, so the largest duration stands in for it.
    if (bitrate == 0) return std::chrono::microseconds::max();
    // Preamble, sync word, length byte, payload and CRC, counted in bits: 10 bytes at 50000 bit/s
    // take 24 * 8 / 50000 s = 3840 µs.
    seconds = (8 + 3 + 1 + bytes + 2) * 8 / bitrate;
  }
  // Rounded to the nearest microsecond.
  return std::chrono::microseconds(std::llround(seconds * 1e6));
}

}  // namespace velmarond
