// The radio packet to transmit: its enumerations with their text forms, its
// JSON form both ways, and its conversion into the library's transmit record.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "errors.hpp"
#include "json/json.hpp"
#include "sx1301/sx1301_hal.hpp"

namespace velmarond {

enum PacketMode : uint8_t { PM_FSK = 0, PM_LORA = 1 };
enum LoraBandwidth : uint8_t { BW_125 = 0, BW_250 = 1, BW_500 = 2 };
enum SpreadingFactor : uint8_t { SF_7 = 0, SF_8 = 1, SF_9 = 2, SF_10 = 3, SF_11 = 4, SF_12 = 5 };
enum CodingRate : uint8_t { CR_4_5 = 0, CR_4_6 = 1, CR_4_7 = 2, CR_4_8 = 3 };

// The names, exactly as written above.
std::string toString(PacketMode v);
std::string toString(LoraBandwidth v);
std::string toString(SpreadingFactor v);
std::string toString(CodingRate v);

// The value whose name matches text style-insensitively: the first character
// exactly, the rest ignoring case and "_" (SF7 gives SF_7, pm_lora fails).
// ValueError "Invalid enum value: <text>" otherwise.
template <class E>
E parseEnum(std::string_view text);
template <>
PacketMode parseEnum<PacketMode>(std::string_view text);
template <>
LoraBandwidth parseEnum<LoraBandwidth>(std::string_view text);
template <>
SpreadingFactor parseEnum<SpreadingFactor>(std::string_view text);
template <>
CodingRate parseEnum<CodingRate>(std::string_view text);

// A JSON member of an unexpected kind:
// "Incorrect JSON kind. Wanted '<kinds>' in '<path>' but got '<kind>'."
class JsonKindError : public ValueError {
 public:
  JsonKindError(const std::string& wanted, const std::string& path, const std::string& got);
};

struct FskParams {
  uint32_t bitrate = 0;  // bit/s
  uint8_t fdev = 0;      // frequency deviation
  bool operator==(const FskParams&) const = default;
};

struct LoraParams {
  bool invert = false;  // invert the signal polarity
  LoraBandwidth bw = BW_125;
  SpreadingFactor sf = SF_7;
  CodingRate cr = CR_4_5;
  bool operator==(const LoraParams&) const = default;
};

// One radio packet to transmit. The mode's parameters are a tagged variant:
// a value carries only the group of its own mode.
struct LoraWanPacket {
  std::vector<uint8_t> payload;  // any length; at most 256 bytes are sent
  int8_t power = 0;              // dBm
  uint32_t freq = 0;             // Hz
  std::variant<FskParams, LoraParams> params;

  PacketMode mode() const { return params.index() == 0 ? PM_FSK : PM_LORA; }
  // Switches the mode; the fields of the group it leaves are cleared.
  void setMode(PacketMode m);
  // The mode's group; a Defect when the packet has the other mode.
  const FskParams& fsk() const;
  FskParams& fsk();
  const LoraParams& lora() const;
  LoraParams& lora();

  bool operator==(const LoraWanPacket&) const = default;
};

// The JSON form: "payload", "power", "freq", "mode", then "invert", "bw",
// "sf", "cr" (PM_LORA) or "bitrate", "fdev" (PM_FSK).
Json toJson(const LoraWanPacket& pkt);
Json toJson(PacketMode v);
Json toJson(LoraBandwidth v);
Json toJson(SpreadingFactor v);
Json toJson(CodingRate v);

// Reads the JSON form back. Fails with KeyError "key not found: .<member>",
// JsonKindError, ValueError "Invalid enum value: <text>" or RangeError
// (a power outside -128..127).
LoraWanPacket toLoraWanPacket(const Json& j);

// The library's transmit record: immediate mode, RF chain 0, preamble 8,
// at most the first 256 payload bytes; zero everywhere else.
lgw_pkt_tx_s to_lgw_pkt_tx_s(const LoraWanPacket& pkt);

// How long the concentrator takes to send the packet as that record: LoRa
// with an explicit header and a payload CRC (low data rate optimisation at
// SF11 and SF12 on 125 kHz); FSK with 8 preamble bytes, a 3-byte sync word, a
// length byte and a 2-byte CRC. An FSK bitrate of 0 gives the largest value.
std::chrono::microseconds timeOnAir(const LoraWanPacket& pkt);

}  // namespace velmarond
