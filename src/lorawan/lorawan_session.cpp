/*
 * Implements one device's LoRaWAN 1.0 session operations over a shared LoraWanSession record.
 * Outgoing frames go through initMacPayload, which signs them with deriveMic, and then serialize.
 * Incoming frames go through parseMacPayload, which rebuilds the 32-bit counter from the session
 * before decrypting; the caller then checks the MIC with verifyMic and takes the counter with
 * syncFCnt or takeFCntUp. The cipher and the MIC both read the session's keys and build 16-byte
 * blocks from the frame's full 32-bit counter, so the counter's upper half must be set before
 * either runs.
 */
#include "lorawan/lorawan_session.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "lorawan/lorawan_crypto.hpp"

namespace velmarond {

namespace {

// Indexed by Region's numeric value: toString reads entry i for value i, and parseRegion casts a
// matching index back to a Region, so this order must follow the enumeration's.
constexpr std::array<std::string_view, 10> kRegionNames = {
    "AS_920_923", "AS_923_925", "AU_915_928", "CN_470_510", "CN_779_787",
    "EU_433",     "EU_863_870", "IN_865_867", "KR_920_923", "US_902_928",
};

// The last value a downlink counter may take: once it is reached the session
// has no counter left that a device would not take for a replay.
constexpr uint32_t kLastFCntDn = 0xFFFFFFFEu;

// Writes v least significant byte first: 0x12345678 becomes 78 56 34 12.
void putLe32(uint8_t* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

void requirePortForPayload(const MacPayload& p) {
  // A frame without FPort may still carry FOpts; only a non-empty payload without a port is
  // refused.
  if (!p.fPort && !p.frmPayload.empty()) {
    throw LoraWanPacketSerializationError("FPort is required for non-empty FrmPayload");
  }
}

// MHDR | DevAddr | FCtrl | FCnt | FOpts | [FPort | encrypted FRMPayload]
void appendFrameBody(Bytes& out, const MacPayload& p, const LoraWanSession& s) {
  requirePortForPayload(p);
  out.push_back(p.mhdr);
  out.insert(out.end(), p.fHdr.devAddr.begin(), p.fHdr.devAddr.end());
  out.push_back(p.fHdr.fCtrl);
  out.insert(out.end(), p.fHdr.fCnt.begin(), p.fHdr.fCnt.end());
  out.insert(out.end(), p.fHdr.fOpts.begin(), p.fHdr.fOpts.end());
  // requirePortForPayload has already made sure that no port means an empty payload. The payload
  // is written encrypted, so both the MIC and the on-air bytes cover cipher text.
  if (p.fPort) {
    out.push_back(*p.fPort);
    Bytes encrypted = xorFrmPayload(p, s);
    out.insert(out.end(), encrypted.begin(), encrypted.end());
  }
}

}  // namespace

std::string_view toString(Region r) {
  auto i = static_cast<size_t>(r);
  // A value outside the table gives "?" rather than reading past the end.
  return i < kRegionNames.size() ? kRegionNames[i] : std::string_view("?");
}

Region parseRegion(std::string_view text) {
  for (size_t i = 0; i < kRegionNames.size(); ++i)
    if (styleEqual(text, kRegionNames[i])) return static_cast<Region>(i);
  throw ValueError("Invalid enum value: " + std::string(text));
}

Band bandOf(Region r) {
  switch (r) {
    case Region::AS_920_923:
    case Region::AS_923_925:
    case Region::AU_915_928: return {915'000'000, 928'000'000};
    case Region::CN_470_510: return {470'000'000, 510'000'000};
    case Region::CN_779_787: return {779'000'000, 787'000'000};
    case Region::EU_433: return {433'175'000, 434'665'000};
    case Region::EU_863_870: return {863'000'000, 870'000'000};
    case Region::IN_865_867: return {865'000'000, 867'000'000};
    case Region::KR_920_923: return {920'900'000, 923'300'000};
    case Region::US_902_928: return {902'000'000, 928'000'000};
  }
  // Reached only by a value outside the enumeration; the band {0, 0} contains 0 Hz and nothing
  // else.
  return {};
}

LoraWanSessionRef newLoraWanSession(Region region, const DevAddr& devAddr, const NetId& netId,
                                    const AesKey& nwkSKey, const AesKey& appSKey) {
  auto s = std::make_shared<LoraWanSession>();
  s->region = region;
  s->devAddr = devAddr;
  s->nwkSKey = nwkSKey;
  s->appSKey = appSKey;
  s->netId = netId;
  s->dlSettings = 0x00;
  s->rxDelay = 0x01;
  return s;
}

LoraWanSessionRef newLoraWanSession(Region region, const DevAddr& devAddr, const NetId& netId,
                                    const AesKey& appKey, const AppNonce& appNonce, const DevNonce& devNonce) {
  // The two session keys come from the AppKey and both nonces. The rest of the session is built as
  // for a personalised one; only origin differs.
  SessionKeys keys = initSessionKeys(appKey, appNonce, netId, devNonce);
  LoraWanSessionRef s = newLoraWanSession(region, devAddr, netId, keys.nwkSKey, keys.appSKey);
  s->origin = SessionOrigin::JOIN;
  return s;
}

Bytes xorFrmPayload(const MacPayload& p, const LoraWanSession& s) {
  if (!isMacPayload(mType(p))) throw LoraWanPacketSerializationError("No frame payload to encrypt");
  if (p.frmPayload.empty()) return {};
  if (!p.fPort) throw LoraWanPacketSerializationError("FPort is required for non-empty FrmPayload");
  // Port 0 carries MAC commands, so it is enciphered with the NwkSKey; every other port uses the
  // AppSKey.
  const AesKey& key = *p.fPort == 0 ? s.nwkSKey : s.appSKey;

  // Block A: byte 0 is 0x01, byte 5 is the direction, bytes 6-9 hold the session's DevAddr, bytes
  // 10-13 hold the 32-bit counter little-endian, and byte 15 holds the block index. All other
  // bytes stay zero.
  AesKey a{};
  a[0] = 0x01;
  a[5] = dir(p);
  std::copy(s.devAddr.begin(), s.devAddr.end(), a.begin() + 6);
  putLe32(a.data() + 10, p.fCnt32());

  Bytes out(p.frmPayload.size());
  for (size_t k = 0; k < out.size(); k += 16) {
    // Each 16-byte slice of the payload gets its own key-stream block, numbered from 1. A 20-byte
    // payload uses block 1 for bytes 0-15 and block 2 for bytes 16-19, taking only the first 4
    // stream bytes of block 2.
    a[15] = static_cast<uint8_t>(k / 16 + 1);
    AesKey stream = aes128Encrypt(key, a);
    size_t end = std::min(out.size(), k + 16);
    for (size_t j = k; j < end; ++j) out[j] = p.frmPayload[j] ^ stream[j - k];
  }
  return out;
}

Mic deriveMic(const MacPayload& p, const LoraWanSession& s) {
  // The first 16 bytes are held for B0, which is filled in after the body is appended because its
  // last byte is the body's length.
  Bytes msg(16);
  msg.reserve(16 + 8 + p.fHdr.fOpts.size() + 1 + p.frmPayload.size());
  appendFrameBody(msg, p, s);
  uint8_t* b0 = msg.data();
  // B0 is 0x49, the direction, the header's DevAddr, the 32-bit counter little-endian, and in byte
  // 15 the body length; bytes 1-4 and 14 stay zero. A 12-byte body gives byte 15 = 12.
  b0[0] = 0x49;
  b0[5] = dir(p);
  std::copy(p.fHdr.devAddr.begin(), p.fHdr.devAddr.end(), b0 + 6);
  putLe32(b0 + 10, p.fCnt32());
  b0[15] = static_cast<uint8_t>(msg.size() - 16);
  return cmac(s.nwkSKey, msg);
}

void updateMic(MacPayload& p, const LoraWanSession& s) { p.mic = deriveMic(p, s); }

bool verifyMic(const MacPayload& p, const LoraWanSession& s) noexcept {
  try {
    // Any exception while building the body, such as a non-empty payload without a port, counts as
    // a mismatch, so the function stays noexcept.
    return deriveMic(p, s) == p.mic;
  } catch (...) {
    return false;
  }
}

MacPayload initMacPayload(const LoraWanSession& s, MType t, uint32_t fCnt, uint8_t fPort, ByteView payload) {
  if (!isMacPayload(t)) throw LoraWanPacketError("only MT_MAC_PAYLOAD is accepted");
  MacPayload p;
  p.mhdr = initMhdr(t);
  p.fHdr.devAddr = s.devAddr;
  p.fHdr.fCtrl = 0;
  // The low 16 bits go into the header little-endian and the upper 16 into fCntHigh: 0x00012345
  // gives FCnt bytes 45 23 and fCntHigh 0x0001.
  p.fHdr.fCnt = {static_cast<uint8_t>(fCnt), static_cast<uint8_t>(fCnt >> 8)};
  p.fCntHigh = static_cast<uint16_t>(fCnt >> 16);
  p.fPort = fPort;
  p.frmPayload.assign(payload.begin(), payload.end());
  // The MIC is computed last so that it covers every field set above; any later change to a field
  // needs updateMic again.
  updateMic(p, s);
  return p;
}

MacPayload initMacPayload(const LoraWanSession& s, MType t, uint8_t fPort, ByteView payload) {
  if (!isMacPayload(t)) throw LoraWanPacketError("only MT_MAC_PAYLOAD is accepted");
  // Direction 1 is a downlink, which uses the next downlink counter as it stands. An uplink uses
  // one past the last counter taken, or 0 before any has been taken.
  const uint32_t fCnt = dir(t) == 1 ? s.fCntDn : (s.fCntUp ? *s.fCntUp + 1 : 0);
  return initMacPayload(s, t, fCnt, fPort, payload);
}

Bytes serialize(const MacPayload& p, const LoraWanSession& s) {
  Bytes out;
  // 8 covers MHDR, DevAddr, FCtrl and the 2-byte FCnt; 1 is the port; 4 is the MIC.
  out.reserve(8 + p.fHdr.fOpts.size() + 1 + p.frmPayload.size() + 4);
  appendFrameBody(out, p, s);
  out.insert(out.end(), p.mic.begin(), p.mic.end());
  return out;
}

MacPayload parseMacPayload(ByteView data, const LoraWanSession& s, uint16_t fCntHigh) {
  MacPayload p;
  size_t pos = 0;
  p.mhdr = parseMHdr(data, pos);
  if (!isMacPayload(mType(p))) throw LoraWanPacketParsingError("Not a MacPayload");
  p.fHdr = parseFhdr(data, pos);
  // Fewer than 4 bytes after the header cannot hold a MIC.
  if (data.size() < pos + 4) throw LoraWanPacketParsingError("Invalid FrmPayload");
  size_t n = data.size() - 4 - pos;
  // n counts the port and the payload together: n = 1 gives a port with an empty payload, and n =
  // 0 gives neither.
  if (n > 0) {
    p.fPort = data[pos];
    p.frmPayload.assign(data.begin() + static_cast<std::ptrdiff_t>(pos + 1),
                        data.begin() + static_cast<std::ptrdiff_t>(pos + n));
  }
  // MAC commands travel either in FOpts or on port 0, never in both.
  if (p.fPort == 0 && !p.fHdr.fOpts.empty()) throw LoraWanPacketParsingError("Invalid FOpts with FPort 0");
  // Set before decryption, because xorFrmPayload builds its counter block from p.fCnt32().
  p.fCntHigh = fCntHigh;
  p.frmPayload = xorFrmPayload(p, s);
  std::copy_n(data.end() - 4, 4, p.mic.begin());
  return p;
}

MacPayload parseMacPayload(ByteView data, const LoraWanSession& s) {
  size_t pos = 0;
  const uint8_t mhdr = parseMHdr(data, pos);
  uint16_t fCntHigh = 0;
  if (isMacPayload(mType(mhdr))) {
    if (dir(mhdr) == 0) {
      // The header is read again below; here only its counter matters.
      const FHdr h = parseFhdr(data, pos);
      // When no uplink value fits in 32 bits, value_or(0) leaves the upper half 0, so the low bits
      // stand alone.
      fCntHigh = static_cast<uint16_t>(extendFCntUp(s, h.fCnt16()).value_or(0) >> 16);
    } else {
      fCntHigh = static_cast<uint16_t>(s.fCntDn >> 16);
    }
  }
  return parseMacPayload(data, s, fCntHigh);
}

std::optional<uint32_t> extendFCntUp(const LoraWanSession& s, uint16_t fCnt16) {
  if (!s.fCntUp) return fCnt16;
  // The arithmetic is done in 64 bits so that a value above 0xFFFFFFFF shows up instead of
  // wrapping. Example: last 0x0001FFF0 with low bits 0x0005 gives above = 0x0001FFF1; v =
  // 0x00010005 is below it, so the result is 0x00020005. Low bits 0xFFF5 give 0x0001FFF5 directly.
  // When last is 0xFFFFFFFF, every candidate exceeds 32 bits.
  const uint64_t above = uint64_t{*s.fCntUp} + 1;
  uint64_t v = (above & ~uint64_t{0xFFFF}) | fCnt16;
  if (v < above) v += 0x10000;
  if (v > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<uint32_t>(v);
}

std::optional<uint32_t> replayedFCntUp(const LoraWanSession& s, uint16_t fCnt16) {
  if (!s.fCntUp) return std::nullopt;
  const uint32_t last = *s.fCntUp;
  // Example with last 0x00020010: low bits 0x0005 give 0x00020005. Low bits 0x0020 give
  // 0x00020020, which is above last, so the result steps back 65536 to 0x00010020. When last is
  // below 0x10000 there is nothing to step back to.
  uint32_t v = (last & 0xFFFF0000u) | fCnt16;
  if (v > last) {
    if (last < 0x10000u) return std::nullopt;
    v -= 0x10000u;
  }
  return v;
}

bool takeFCntUp(LoraWanSession& s, uint32_t fCnt) {
  // The test is strictly greater, so a repeated counter is refused just like an older one.
  if (s.fCntUp && fCnt <= *s.fCntUp) return false;
  s.fCntUp = fCnt;
  return true;
}

uint32_t incFCntDn(LoraWanSession& s) {
  // Only 0xFFFFFFFF is refused, so 0xFFFFFFFE is the last value handed out and the increment never
  // wraps.
  if (s.fCntDn > kLastFCntDn) throw LoraWanPacketError("Downlink frame counter used up");
  return s.fCntDn++;
}

bool syncFCnt(LoraWanSession& s, const MacPayload& p) {
  if (dir(p) == 0) return takeFCntUp(s, p.fCnt32());
  // A downlink heard on the air moves the next counter past it, never back.
  if (p.fCnt32() >= s.fCntDn && p.fCnt32() <= kLastFCntDn) s.fCntDn = p.fCnt32() + 1;
  return true;
}

JoinAccept initJoinAccept(const LoraWanSession& s, const AesKey& appKey, const AppNonce& appNonce,
                          const std::optional<AesKey>& cfList) {
  JoinAccept ja;
  ja.mhdr = initMhdr(MType::JOIN_ACCEPT);
  ja.appNonce = appNonce;
  ja.netId = s.netId;
  ja.devAddr = s.devAddr;
  ja.dlSettings = s.dlSettings;
  ja.rxDelay = s.rxDelay;
  ja.cfList = cfList;
  // The join accept is signed with the device's AppKey rather than with a session key.
  updateMic(ja, appKey);
  return ja;
}

}  // namespace velmarond
