// LoRaWAN 1.0 frame layouts (major version 0): the MAC header, the join
// request, the frame header and record of data frames, and the join accept
// with its MIC and on-air form. Parsers report malformed input with a
// LoraWanPacketParsingError carrying a fixed text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors.hpp"
#include "lorawan/lorawan_utils.hpp"

namespace velmarond {

class LoraWanPacketError : public CatchableError {
 public:
  using CatchableError::CatchableError;
};

// Malformed input.
class LoraWanPacketParsingError : public LoraWanPacketError {
 public:
  using LoraWanPacketError::LoraWanPacketError;
};

// A record that cannot be encoded.
class LoraWanPacketSerializationError : public LoraWanPacketError {
 public:
  using LoraWanPacketError::LoraWanPacketError;
};

// Message type: bits 7-5 of the MAC header.
enum class MType : uint8_t {
  JOIN_REQUEST = 0,
  JOIN_ACCEPT = 1,
  UNCONFIRMED_DATA_UP = 2,
  UNCONFIRMED_DATA_DOWN = 3,
  CONFIRMED_DATA_UP = 4,
  CONFIRMED_DATA_DOWN = 5,
  REJOIN_REQUEST = 6,
  PROPRIETARY = 7,
};

// The name of a message type ("UNCONFIRMED_DATA_UP").
std::string_view toString(MType t);

// True for the four data types (up and down, confirmed or not).
constexpr bool isMacPayload(MType t) {
  return t == MType::UNCONFIRMED_DATA_UP || t == MType::UNCONFIRMED_DATA_DOWN ||
         t == MType::CONFIRMED_DATA_UP || t == MType::CONFIRMED_DATA_DOWN;
}

// MAC header byte operations.
constexpr MType mType(uint8_t mhdr) { return static_cast<MType>(mhdr >> 5); }
constexpr uint8_t major(uint8_t mhdr) { return mhdr & 0x03; }
// The MAC header of a frame being built: the type, major version 0.
constexpr uint8_t initMhdr(MType t) { return static_cast<uint8_t>(static_cast<uint8_t>(t) << 5); }

// Direction of a data frame: 0 up, 1 down. LoraWanPacketError "Unknown
// direction" for any other type.
uint8_t dir(MType t);
uint8_t dir(uint8_t mhdr);

// "ver=0 type=UNCONFIRMED_DATA_UP"
std::string mhdrToString(uint8_t mhdr);

// A join request as it travels: exactly 23 bytes.
struct JoinRequest {
  uint8_t mhdr = 0;
  Eui appEui{};
  Eui devEui{};
  DevNonce devNonce{};
  Mic mic{};

  friend bool operator==(const JoinRequest&, const JoinRequest&) = default;
};
static_assert(sizeof(JoinRequest) == 23);

// The frame header of a data frame.
struct FHdr {
  DevAddr devAddr{};
  uint8_t fCtrl = 0;
  // The frame counter's low 16 bits, least significant byte first.
  std::array<uint8_t, 2> fCnt{};
  Bytes fOpts;

  uint8_t fOptsLen() const { return fCtrl & 0x0F; }
  uint16_t fCnt16() const { return static_cast<uint16_t>(fCnt[0] | (fCnt[1] << 8)); }

  friend bool operator==(const FHdr&, const FHdr&) = default;
};

// A data frame, its FRMPayload held in plain form.
struct MacPayload {
  uint8_t mhdr = 0;
  FHdr fHdr;
  std::optional<uint8_t> fPort;
  Bytes frmPayload;
  Mic mic{};
  // The upper half of the 32-bit frame counter, which never travels: the
  // sender knows it, the receiver infers it from the session (see
  // parseMacPayload). Cipher and MIC use the whole counter.
  uint16_t fCntHigh = 0;

  uint32_t fCnt32() const { return fHdr.fCnt16() | (uint32_t{fCntHigh} << 16); }

  friend bool operator==(const MacPayload&, const MacPayload&) = default;
};

inline MType mType(const MacPayload& p) { return mType(p.mhdr); }
inline uint8_t dir(const MacPayload& p) { return dir(p.mhdr); }

// A join accept before its on-air encryption.
struct JoinAccept {
  uint8_t mhdr = initMhdr(MType::JOIN_ACCEPT);
  AppNonce appNonce{};
  NetId netId{};
  DevAddr devAddr{};
  uint8_t dlSettings = 0;
  uint8_t rxDelay = 0;
  std::optional<AesKey> cfList;
  Mic mic{};

  // RX1DRoffset: the value's low 3 bits into bits 6-4 of DLSettings.
  void setRx1DrOffset(uint8_t v) { dlSettings = static_cast<uint8_t>((dlSettings & 0x8F) | ((v & 0x07) << 4)); }
  // RX2DataRate: the value's low 4 bits into bits 3-0 of DLSettings.
  void setRx2DataRate(uint8_t v) { dlSettings = static_cast<uint8_t>((dlSettings & 0xF0) | (v & 0x0F)); }
  // RxDelay: the value's low 4 bits, the other bits cleared.
  void setRxDelay(uint8_t v) { rxDelay = v & 0x0F; }

  friend bool operator==(const JoinAccept&, const JoinAccept&) = default;
};

// The first byte, checked: "No Message Header", "Unsupported major version".
uint8_t parseMHdr(ByteView data);
// The byte at pos, checked the same way; pos advances by one.
uint8_t parseMHdr(ByteView data, size_t& pos);

JoinRequest parseJoinRequest(ByteView data);

// The frame header starting at pos (just after the MAC header); pos ends on
// the first byte after the frame options.
FHdr parseFhdr(ByteView data, size_t& pos);

// The DevAddr of a data frame; the rest of the frame is not looked at.
DevAddr parseDevAddr(ByteView data);

// Join accept MIC with the AppKey; updateMic stores it in the record.
Mic deriveMic(const JoinAccept& ja, const AesKey& appKey);
void updateMic(JoinAccept& ja, const AesKey& appKey);
// The on-air bytes: the MAC header, then the rest (with the stored MIC)
// run through AES decryption with the AppKey. 17 bytes, or 33 with a CFList.
Bytes serialize(const JoinAccept& ja, const AesKey& appKey);

// One-line text forms for the logs.
std::string toString(const JoinRequest& jr);
std::string toString(const FHdr& h);
std::string toString(const MacPayload& p);

}  // namespace velmarond
