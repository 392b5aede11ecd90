/*
 * Builds the session manager from the lorawan_conf value and answers over-the-air join requests.
 * Construction reads the region first, then the otaa devices into a list, then the abp entries
 * into personalised sessions keyed by DevAddr, throwing on the first bad member. accept finds the
 * device, checks the request's MIC with its AppKey, and refuses a DevNonce already in that
 * device's DevNonceHistory. Only after the join accept packet is built does it record the nonce
 * and store the session.
 */
#include "lorawan/lorawan_session_manager.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <string>

#include "log.hpp"
#include "lorawan/lorawan_crypto.hpp"

namespace velmarond {

namespace {

// The text of a member; empty when it is missing or not a text.
std::string memberText(const Json* obj, std::string_view key) {
  // A null object, an absent member or a non-text member all yield empty text, which every later
  // check rejects.
  const Json* m = obj ? obj->find(key) : nullptr;
  return (m && m->isString()) ? m->asString() : std::string();
}

// Decodes the hex member key of obj into an N-byte array. The message names
// the member and, unless showText is false (keys), the text found.
template <size_t N>
std::array<uint8_t, N> hexMember(const Json* obj, std::string_view key, std::string_view message,
                                 bool showText = true) {
  std::string text = memberText(obj, key);
  // Validated before parsing, so parseHexByteArray cannot throw its own ValueError here. A netId
  // needs exactly 6 hex digits, a key 32.
  if (!isValidHexStr(text, N)) {
    std::string msg(message);
    msg += '`';
    // With showText false, the message ends in an empty pair of backquotes.
    if (showText) msg += text;
    msg += '`';
    throw LoraWanSessionManagerError(msg);
  }
  return parseHexByteArray<N>(text);
}

Region regionOf(const Json* conf) {
  std::string text = memberText(conf, "region");
  try {
    return parseRegion(text);
  } catch (const CatchableError&) {
    throw LoraWanSessionManagerError("Unknown region `" + text + "`");
  }
}

const JsonArray& arrayMember(const Json* conf, std::string_view key, const char* message) {
  const Json* m = conf ? conf->find(key) : nullptr;
  // An empty array is accepted and simply configures no device.
  if (!m || !m->isArray()) throw LoraWanSessionManagerError(message);
  return m->elems();
}

std::string devAddrNumber(const DevAddr& devAddr) {
  char buf[9];
  // devAddrKey reads the stored bytes little-endian, so bytes 78 56 34 12 print as 12345678. The
  // nine chars hold eight digits plus the terminator.
  std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(devAddrKey(devAddr)));
  return buf;
}

AppNonce randomAppNonce() {
  AppNonce nonce;
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    throw OSError("cannot draw random bytes for a join nonce");
  }
  return nonce;
}

}  // namespace

void DevNonceHistory::add(const DevNonce& nonce) {
  // A nonce that is already known returns early and keeps its place; it is not moved to newest.
  if (!known_.insert(key(nonce)).second) return;
  order_.push_back(nonce);
  // The set and the deque always hold the same nonces, so the 1025th distinct nonce evicts the
  // oldest from both.
  if (order_.size() > kCapacity) {
    known_.erase(key(order_.front()));
    order_.pop_front();
  }
}

LoraWanSessionManagerRef newLoraWanSessionManager(const Json* conf) {
  auto mgr = std::make_shared<LoraWanSessionManager>();
  mgr->region = regionOf(conf);

  for (const Json& e : arrayMember(conf, "otaa", "Missing otaa or not an array")) {
    OtaaDevice dev;
    dev.appEui = hexMember<8>(&e, "appEui", "Missing or invalid appEui: ");
    dev.devEui = hexMember<8>(&e, "devEui", "Missing or invalid devEui: ");
    dev.appKey = hexMember<16>(&e, "appKey", "Missing or invalid appKey ", false);
    dev.netId = hexMember<3>(&e, "netId", "Missing or invalid netId ");
    dev.devAddr = hexMember<4>(&e, "devAddr", "Missing or invalid devAddr: ");
    mgr->otaa.push_back(dev);
    logLine("INFO: OTAA appEui=" + toHex(dev.appEui) + " devEui=" + toHex(dev.devEui) +
            " => netId=" + toHex(dev.netId) + " devAddr=" + toHex(dev.devAddr));
  }

  for (const Json& e : arrayMember(conf, "abp", "Missing abp or not an array")) {
    DevAddr devAddr = hexMember<4>(&e, "devAddr", "Missing or invalid devAddr: ");
    NetId netId = hexMember<3>(&e, "netId", "Missing or invalid netId ");
    AesKey appSKey = hexMember<16>(&e, "appSKey", "Missing or invalid appSKey: ", false);
    AesKey nwkSKey = hexMember<16>(&e, "nwkSKey", "Missing or invalid nwkSKey: ", false);
    LoraWanSessionRef session = newLoraWanSession(mgr->region, devAddr, netId, nwkSKey, appSKey);
    session->origin = SessionOrigin::CONFIGURATION;
    // A later abp entry with the same DevAddr replaces the earlier one.
    mgr->sessions[devAddr] = std::move(session);
    logLine("INFO: ABP devAddr=0x" + devAddrNumber(devAddr));
  }
  return mgr;
}

LoraWanSessionManagerRef newLoraWanSessionManager(const Json& conf) { return newLoraWanSessionManager(&conf); }

LoraWanSessionRef LoraWanSessionManager::getSession(const DevAddr& devAddr) const {
  auto it = sessions.find(devAddr);
  return it == sessions.end() ? nullptr : it->second;
}

void LoraWanSessionManager::delSession(const DevAddr& devAddr) { sessions.erase(devAddr); }

JoinAnswer LoraWanSessionManager::accept(const JoinRequest& request) {
  const OtaaDevice* dev = nullptr;
  for (const OtaaDevice& d : otaa) {
    // The first configured device whose EUIs both match is used.
    if (d.appEui == request.appEui && d.devEui == request.devEui) {
      dev = &d;
      break;
    }
  }
  if (!dev) return {};

  // MHDR | AppEUI | DevEUI | DevNonce
  Bytes signedPart;
  // 1 + 8 + 8 + 2 bytes.
  signedPart.reserve(19);
  signedPart.push_back(request.mhdr);
  signedPart.insert(signedPart.end(), request.appEui.begin(), request.appEui.end());
  signedPart.insert(signedPart.end(), request.devEui.begin(), request.devEui.end());
  signedPart.insert(signedPart.end(), request.devNonce.begin(), request.devNonce.end());
  if (cmac(dev->appKey, signedPart) != request.mic) return {};
  // Only a request that the device signed counts: a forged one must not use
  // up a nonce of the real device.
  DevNonceHistory& used = devNonces[dev->devEui];
  // The nonce is checked only after the MIC has matched.
  if (used.contains(request.devNonce)) return {JoinOutcome::DEV_NONCE_REUSED, std::nullopt, {}};

  AppNonce appNonce = randomAppNonce();
  LoraWanSessionRef session =
      newLoraWanSession(region, dev->devAddr, dev->netId, dev->appKey, appNonce, request.devNonce);
  JoinAccept ja = initJoinAccept(*session, dev->appKey, appNonce);

  LoraWanPacket pkt;
  pkt.payload = serialize(ja, dev->appKey);
  // These radio settings are fixed values and are not taken from the manager's region.
  pkt.power = 14;
  pkt.freq = 923200000;
  pkt.setMode(PM_LORA);
  pkt.lora() = LoraParams{.invert = true, .bw = BW_125, .sf = SF_10, .cr = CR_4_5};

  // State changes only here, after every step that can throw has run, so a failure leaves nonces
  // and sessions as they were. Any existing session under this DevAddr is replaced.
  used.add(request.devNonce);
  sessions[dev->devAddr] = session;
  return {JoinOutcome::ACCEPTED, std::move(pkt), {}};
}

}  // namespace velmarond
