/*
 * Parses and prints LoRaWAN 1.0 frames and builds the on-air join accept. Parsers walk a byte view
 * with a position that each step checks and then advances, so the error text names the first field
 * the data is too short for; parseDevAddr reuses parseMHdr and parseFhdr in this way. Join accept
 * fields are assembled by joinAcceptFields, first for the MIC that updateMic stores and then, with
 * that MIC appended, for serialize. For that reason serialize needs updateMic to have run first.
 * The toString forms feed log lines.
 */
#include "lorawan/lorawan_packet.hpp"

#include <algorithm>

#include "lorawan/lorawan_crypto.hpp"

namespace velmarond {

std::string_view toString(MType t) {
  switch (t) {
    case MType::JOIN_REQUEST: return "JOIN_REQUEST";
    case MType::JOIN_ACCEPT: return "JOIN_ACCEPT";
    case MType::UNCONFIRMED_DATA_UP: return "UNCONFIRMED_DATA_UP";
    case MType::UNCONFIRMED_DATA_DOWN: return "UNCONFIRMED_DATA_DOWN";
    case MType::CONFIRMED_DATA_UP: return "CONFIRMED_DATA_UP";
    case MType::CONFIRMED_DATA_DOWN: return "CONFIRMED_DATA_DOWN";
    case MType::REJOIN_REQUEST: return "REJOIN_REQUEST";
    case MType::PROPRIETARY: return "PROPRIETARY";
  }
  // mType yields only 0 to 7, all named above; this return covers values made by casting other
  // numbers.
  return "PROPRIETARY";
}

uint8_t dir(MType t) {
  switch (t) {
    case MType::UNCONFIRMED_DATA_UP:
    case MType::CONFIRMED_DATA_UP:
      return 0;
    case MType::UNCONFIRMED_DATA_DOWN:
    case MType::CONFIRMED_DATA_DOWN:
      return 1;
    default:
      // Join, rejoin and proprietary types have no direction and throw here.
      throw LoraWanPacketError("Unknown direction");
  }
}

uint8_t dir(uint8_t mhdr) { return dir(mType(mhdr)); }

std::string mhdrToString(uint8_t mhdr) {
  std::string out = "ver=";
  out += std::to_string(major(mhdr));
  out += " type=";
  out += toString(mType(mhdr));
  return out;
}

uint8_t parseMHdr(ByteView data, size_t& pos) {
  if (pos >= data.size()) throw LoraWanPacketParsingError("No Message Header");
  uint8_t mhdr = data[pos];
  // Only bits 1-0 are checked: 0x40 passes as ver=0 UNCONFIRMED_DATA_UP, while 0x41 fails.
  if (major(mhdr) != 0) throw LoraWanPacketParsingError("Unsupported major version");
  ++pos;
  return mhdr;
}

uint8_t parseMHdr(ByteView data) {
  size_t pos = 0;
  return parseMHdr(data, pos);
}

JoinRequest parseJoinRequest(ByteView data) {
  uint8_t mhdr = parseMHdr(data);
  if (mType(mhdr) != MType::JOIN_REQUEST) throw LoraWanPacketParsingError("Not a Join Request");
  size_t n = data.size();
  // The length checks run in field order, so a 12-byte frame fails with "Invalid DevEUI"; only
  // exactly 23 bytes pass.
  if (n < 9) throw LoraWanPacketParsingError("Invalid AppEUI");
  if (n < 17) throw LoraWanPacketParsingError("Invalid DevEUI");
  if (n < 19) throw LoraWanPacketParsingError("Invalid DevNonce");
  if (n < 23) throw LoraWanPacketParsingError("Invalid MIC");
  if (n > 23) throw LoraWanPacketParsingError("Invalid frame payload");
  JoinRequest jr;
  jr.mhdr = mhdr;
  // The fields sit at fixed offsets after the one-byte MHDR: AppEUI at 1, DevEUI at 9, DevNonce at
  // 17 and MIC at 19.
  std::copy_n(data.begin() + 1, 8, jr.appEui.begin());
  std::copy_n(data.begin() + 9, 8, jr.devEui.begin());
  std::copy_n(data.begin() + 17, 2, jr.devNonce.begin());
  std::copy_n(data.begin() + 19, 4, jr.mic.begin());
  return jr;
}

FHdr parseFhdr(ByteView data, size_t& pos) {
  FHdr h;
  for (uint8_t& b : h.devAddr) {
    // Each byte is checked before it is read, so the error names the field in which the data ends.
    if (pos >= data.size()) throw LoraWanPacketParsingError("Invalid devAddr");
    b = data[pos++];
  }
  if (pos >= data.size()) throw LoraWanPacketParsingError("Invalid fCtrl");
  h.fCtrl = data[pos++];
  for (uint8_t& b : h.fCnt) {
    if (pos >= data.size()) throw LoraWanPacketParsingError("Invalid fCnt");
    b = data[pos++];
  }
  // The low four bits of FCtrl give 0 to 15 option bytes; fCtrl 0x23 gives 3. pos is at most
  // data.size() here, so the subtraction cannot wrap.
  size_t optsLen = h.fOptsLen();
  if (data.size() - pos < optsLen) throw LoraWanPacketParsingError("Invalid fOpts");
  h.fOpts.assign(data.begin() + static_cast<std::ptrdiff_t>(pos),
                 data.begin() + static_cast<std::ptrdiff_t>(pos + optsLen));
  pos += optsLen;
  return h;
}

DevAddr parseDevAddr(ByteView data) {
  size_t pos = 0;
  uint8_t mhdr = parseMHdr(data, pos);
  if (!isMacPayload(mType(mhdr))) throw LoraWanPacketParsingError("Not a MAC Payload");
  // The options must still fit: a frame cut inside FOpts fails with "Invalid fOpts" even though
  // only the DevAddr is returned.
  return parseFhdr(data, pos).devAddr;
}

namespace {

// MHDR | AppNonce | NetID | DevAddr | DLSettings | RxDelay | [CFList]
Bytes joinAcceptFields(const JoinAccept& ja) {
  Bytes out;
  // Leaves room for the MIC that serialize appends, up to the 33 bytes of a join accept with a
  // CFList.
  out.reserve(33);
  out.push_back(ja.mhdr);
  out.insert(out.end(), ja.appNonce.begin(), ja.appNonce.end());
  out.insert(out.end(), ja.netId.begin(), ja.netId.end());
  out.insert(out.end(), ja.devAddr.begin(), ja.devAddr.end());
  out.push_back(ja.dlSettings);
  out.push_back(ja.rxDelay);
  if (ja.cfList) out.insert(out.end(), ja.cfList->begin(), ja.cfList->end());
  return out;
}

}  // namespace

// The MIC covers the MHDR and every field except the MIC itself.
Mic deriveMic(const JoinAccept& ja, const AesKey& appKey) { return cmac(appKey, joinAcceptFields(ja)); }

void updateMic(JoinAccept& ja, const AesKey& appKey) { ja.mic = deriveMic(ja, appKey); }

Bytes serialize(const JoinAccept& ja, const AesKey& appKey) {
  Bytes fields = joinAcceptFields(ja);
  // The stored MIC is used as it is, so updateMic must run first or the old value goes on air.
  fields.insert(fields.end(), ja.mic.begin(), ja.mic.end());
  // The MHDR stays plain, and the following 16 or 32 bytes go through AES decryption. Any other
  // length makes aes128Decrypt throw its Defect.
  Bytes encrypted = aes128Decrypt(appKey, ByteView(fields).subspan(1));
  Bytes out;
  out.reserve(1 + encrypted.size());
  out.push_back(ja.mhdr);
  out.insert(out.end(), encrypted.begin(), encrypted.end());
  return out;
}

std::string toString(const JoinRequest& jr) {
  std::string out = mhdrToString(jr.mhdr);
  out += " appEui=";
  appendHex(out, jr.appEui);
  out += " devEui=";
  appendHex(out, jr.devEui);
  out += " mic=";
  appendHex(out, jr.mic);
  return out;
}

std::string toString(const FHdr& h) {
  std::string out = "(devAddr: ";
  appendHex(out, h.devAddr);
  out += ", fCtrl: ..., fCnt: [";
  // The counter's two bytes appear as decimals in stored order, low byte first.
  out += std::to_string(h.fCnt[0]);
  out += ", ";
  out += std::to_string(h.fCnt[1]);
  out += "], fOpts: @[";
  for (size_t i = 0; i < h.fOpts.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(h.fOpts[i]);
  }
  out += "])";
  return out;
}

std::string toString(const MacPayload& p) {
  std::string out = mhdrToString(p.mhdr);
  out += " fHdr=";
  out += toString(p.fHdr);
  out += " fPort=";
  // An absent FPort leaves the value empty: "fPort= frmPayload=...".
  if (p.fPort) out += std::to_string(*p.fPort);
  out += " frmPayload=";
  appendHex(out, p.frmPayload);
  out += " mic=";
  appendHex(out, p.mic);
  return out;
}

}  // namespace velmarond
