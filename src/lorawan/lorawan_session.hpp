// One device's LoRaWAN 1.0 session: address, session keys, frame counters and
// join parameters, with the data-frame cipher, MIC, building and parsing that
// need them, and the join accept that opens an over-the-air session.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "lorawan/lorawan_packet.hpp"
#include "lorawan/lorawan_utils.hpp"

namespace velmarond {

// Regional band of a session; the configured one bounds the downlinks'
// frequencies.
enum class Region : uint8_t {
  AS_920_923 = 0,
  AS_923_925 = 1,
  AU_915_928 = 2,
  CN_470_510 = 3,
  CN_779_787 = 4,
  EU_433 = 5,
  EU_863_870 = 6,
  IN_865_867 = 7,
  KR_920_923 = 8,
  US_902_928 = 9,
};

std::string_view toString(Region r);
// The region whose name matches text style-insensitively (first character
// exactly; the rest ignoring case and "_"). ValueError
// "Invalid enum value: <text>" when none does.
Region parseRegion(std::string_view text);

// The frequencies a region's band spans, in Hz (both ends included), as the
// LoRaWAN regional parameters give them: AS923 (both AS_ plans) and
// AU915-928 915-928 MHz, CN470-510, CN779-787, EU433 433.175-434.665 MHz,
// EU863-870, IN865-867, KR920-923 920.9-923.3 MHz, US902-928.
struct Band {
  uint32_t lowHz = 0;
  uint32_t highHz = 0;
  bool contains(int64_t hz) const { return hz >= lowHz && hz <= highHz; }
};
Band bandOf(Region r);

// Where a session came from: the configuration's "abp" list, the web
// service's API, or a join. A session from the configuration goes when the
// configuration no longer lists it; the others stay until deleted or
// replaced. UNRECORDED: read from a store written before origins were kept.
enum class SessionOrigin : uint8_t { CONFIGURATION, API, JOIN, UNRECORDED };

struct LoraWanSession {
  Region region = Region::AS_920_923;
  DevAddr devAddr{};
  AesKey nwkSKey{};
  AesKey appSKey{};
  // Frame counters are 32 bits, as LoRaWAN 1.0.x devices keep them; only
  // their low 16 bits travel in a frame.
  // The last uplink counter taken; none until the session takes its first.
  std::optional<uint32_t> fCntUp;
  // The counter of the next downlink.
  uint32_t fCntDn = 0;
  NetId netId{};
  uint8_t dlSettings = 0x00;
  uint8_t rxDelay = 0x01;
  SessionOrigin origin = SessionOrigin::API;
};

using LoraWanSessionRef = std::shared_ptr<LoraWanSession>;

// A personalised session: counters 0 (16-bit), DLSettings 0x00, RxDelay 0x01,
// origin API (the configuration's are marked by the session manager).
LoraWanSessionRef newLoraWanSession(Region region, const DevAddr& devAddr, const NetId& netId,
                                    const AesKey& nwkSKey, const AesKey& appSKey);
// An over-the-air session: the same, with the keys derived from the join and
// origin JOIN.
LoraWanSessionRef newLoraWanSession(Region region, const DevAddr& devAddr, const NetId& netId,
                                    const AesKey& appKey, const AppNonce& appNonce, const DevNonce& devNonce);

// The FRMPayload run through the key stream: encrypts plain text, decrypts
// cipher text.
Bytes xorFrmPayload(const MacPayload& p, const LoraWanSession& s);

// Data-frame MIC with the session's NwkSKey; updateMic stores it.
Mic deriveMic(const MacPayload& p, const LoraWanSession& s);
void updateMic(MacPayload& p, const LoraWanSession& s);
// True when the derived MIC equals the record's; false on any failure.
bool verifyMic(const MacPayload& p, const LoraWanSession& s) noexcept;

// A frame from this session with the given 32-bit counter and its MIC; the
// session's counters are not changed.
MacPayload initMacPayload(const LoraWanSession& s, MType mType, uint32_t fCnt, uint8_t fPort, ByteView payload);
// The same with the session's counter of the frame's direction: the next
// downlink's, or the one after the last uplink taken.
MacPayload initMacPayload(const LoraWanSession& s, MType mType, uint8_t fPort, ByteView payload);

// The on-air bytes of a data frame (payload encrypted, stored MIC).
Bytes serialize(const MacPayload& p, const LoraWanSession& s);

// A received data frame with its FRMPayload decrypted; the MIC is not
// checked. The counter's upper half is inferred from the session: for an
// uplink by extendFCntUp (its low bits alone when no value is above the last
// taken), for a downlink from the session's downlink counter.
// LoraWanPacketParsingError "Invalid FOpts with FPort 0" for a frame that
// carries MAC commands in both places.
MacPayload parseMacPayload(ByteView data, const LoraWanSession& s);
// The same with the counter's upper half given.
MacPayload parseMacPayload(ByteView data, const LoraWanSession& s, uint16_t fCntHigh);

// Uplink counters as network servers keep them. The 32-bit counter that a
// frame's low 16 bits stand for: the smallest value above the last one taken
// with those low bits (before the first, the low bits alone); none when no
// such value fits in 32 bits.
std::optional<uint32_t> extendFCntUp(const LoraWanSession& s, uint16_t fCnt16);
// Where a replayed frame's counter lies: the largest value not above the last
// one taken with those low bits; none before the first uplink is taken.
std::optional<uint32_t> replayedFCntUp(const LoraWanSession& s, uint16_t fCnt16);
// Takes an uplink's 32-bit counter into the session. False, with nothing
// changed, when it is not above the last one taken.
bool takeFCntUp(LoraWanSession& s, uint32_t fCnt);

// The downlink counter advanced by one; returns the value it had, the
// counter of the frame about to be sent, so that no two frames share it.
// LoraWanPacketError when the 32-bit counter is used up.
uint32_t incFCntDn(LoraWanSession& s);
// An uplink's counter taken into the session (takeFCntUp); a downlink's
// counter makes the next downlink counter. False when an uplink's counter is
// not above the last one taken.
bool syncFCnt(LoraWanSession& s, const MacPayload& p);

// The join accept for this session, its MIC computed with the AppKey.
JoinAccept initJoinAccept(const LoraWanSession& s, const AesKey& appKey, const AppNonce& appNonce,
                          const std::optional<AesKey>& cfList = std::nullopt);

}  // namespace velmarond
