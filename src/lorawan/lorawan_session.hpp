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

// Regional band of a session; stored, never consulted.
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

struct FrameCounter {
  // 0: 16-bit counter; 1: 32-bit counter.
  uint8_t width = 0;
  uint32_t value = 0;

  friend bool operator==(const FrameCounter&, const FrameCounter&) = default;
};

struct LoraWanSession {
  Region region = Region::AS_920_923;
  DevAddr devAddr{};
  AesKey nwkSKey{};
  AesKey appSKey{};
  FrameCounter fCntUp;
  FrameCounter fCntDn;
  NetId netId{};
  uint8_t dlSettings = 0x00;
  uint8_t rxDelay = 0x01;
};

using LoraWanSessionRef = std::shared_ptr<LoraWanSession>;

// A personalised session: counters 0 (16-bit), DLSettings 0x00, RxDelay 0x01.
LoraWanSessionRef newLoraWanSession(Region region, const DevAddr& devAddr, const NetId& netId,
                                    const AesKey& nwkSKey, const AesKey& appSKey);
// An over-the-air session: the same, with the keys derived from the join.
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

// A frame from this session with its MIC; the counters are not changed.
MacPayload initMacPayload(const LoraWanSession& s, MType mType, uint8_t fPort, ByteView payload);

// The on-air bytes of a data frame (payload encrypted, stored MIC).
Bytes serialize(const MacPayload& p, const LoraWanSession& s);

// A received data frame with its FRMPayload decrypted; the MIC is not checked.
MacPayload parseMacPayload(ByteView data, const LoraWanSession& s);

// The downlink counter advanced by one.
void incFCntDn(LoraWanSession& s);
// The frame's counter taken into the session counter of its direction.
void syncFCnt(LoraWanSession& s, const MacPayload& p);

// The join accept for this session, its MIC computed with the AppKey.
JoinAccept initJoinAccept(const LoraWanSession& s, const AesKey& appKey, const AppNonce& appNonce,
                          const std::optional<AesKey>& cfList = std::nullopt);

}  // namespace velmarond
