/*
 * Checks the session manager built from JSON: the region, the OTAA device list and the ABP
 * sessions are read in that order, logged without keys and stored, and each bad field raises a
 * LoraWanSessionManagerError that names it. The join tests pass parsed join requests to accept.
 * They play the device's side with openJoinAccept and signedJoinRequest, then compare the session
 * stored under the DevAddr with keys derived on their own. baseConf supplies two OTAA devices and
 * one ABP session, and the second OTAA device and the ABP entry share DevAddr 04030201, which the
 * replacement tests rely on. Standard output is captured so log lines can be checked or thrown
 * away.
 */
#include "lorawan/lorawan_session_manager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "lorawan/lorawan_crypto.hpp"
#include "lorawan/test_helpers.hpp"

namespace velmarond {
namespace {

using testing::base64Bytes;
using testing::filledKey;
using testing::hexBytes;

// Two devices with published join requests.
constexpr const char* kAppKeyA = "9893C9E56F3092134F39F8671A666426";
// Hex join request from the first baseConf device: MHDR, AppEUI, DevEUI and DevNonce, then a
// four-byte MIC, 23 bytes in all.
constexpr const char* kJoinA = "0039363463336913AA05693574323831330489C65B1304";
// Base64 join request from the second baseConf device, whose configured devAddr equals the ABP
// one.
constexpr const char* kJoinB = "AAQDAgEEAwIBBQQDAgUEAwItEGqZDhI=";  // AppKey 01 x 16

// The second OTAA entry and the ABP entry share devAddr 04030201, so a join by that device
// replaces the ABP session.
Json baseConf() {
  return Json::parse(R"({
    "region": "AS_923_925",
    "otaa": [
      {"appEui": "39363463336913aa", "devEui": "0569357432383133",
       "appKey": "9893C9E56F3092134F39F8671A666426", "netId": "CCBBAA", "devAddr": "E7CD2C01"},
      {"appEui": "0403020104030201", "devEui": "0504030205040302",
       "appKey": "01010101010101010101010101010101", "netId": "000013", "devAddr": "04030201"}
    ],
    "abp": [
      {"devAddr": "04030201", "netId": "000001",
       "appSKey": "01529110E9A61CC35789427C9336AFD3", "nwkSKey": "1112131415161718191A1B1C1D1E1F20"}
    ]
  })");
}

// Builds a manager and discards the INFO lines it prints, for tests that check only its state.
LoraWanSessionManagerRef quietManager(const Json& conf) {
  ::testing::internal::CaptureStdout();
  auto mgr = newLoraWanSessionManager(conf);
  ::testing::internal::GetCapturedStdout();
  return mgr;
}

// Returns the LoraWanSessionManagerError message, or "<no error>" if construction succeeds, so an
// unexpected success is a visible mismatch; other exception types are not caught. The captured
// output is stored in *output when a pointer is given.
std::string confError(const Json& conf, std::string* output = nullptr) {
  ::testing::internal::CaptureStdout();
  std::string message = "<no error>";
  try {
    newLoraWanSessionManager(conf);
  } catch (const LoraWanSessionManagerError& e) {
    message = e.what();
  }
  std::string out = ::testing::internal::GetCapturedStdout();
  if (output) *output = out;
  return message;
}

// Each device gives one INFO line in configuration order, OTAA before ABP. EUIs are printed in
// upper case whatever their case in the file, and no key appears. The ABP address prints as
// 0x01020304, the reverse of its configured text 04030201.
TEST(LoraWanSessionManager, ReadsDevicesAndLogsThemWithoutKeys) {
  ::testing::internal::CaptureStdout();
  auto mgr = newLoraWanSessionManager(baseConf());
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "INFO: OTAA appEui=39363463336913AA devEui=0569357432383133 => netId=CCBBAA devAddr=E7CD2C01\n"
            "INFO: OTAA appEui=0403020104030201 devEui=0504030205040302 => netId=000013 devAddr=04030201\n"
            "INFO: ABP devAddr=0x01020304\n");
  EXPECT_EQ(mgr->region, Region::AS_923_925);
  ASSERT_EQ(mgr->otaa.size(), 2u);
  EXPECT_EQ(toHex(mgr->otaa[0].appKey), kAppKeyA);
  ASSERT_EQ(mgr->sessions.size(), 1u);
  // The lookup key is the bytes of the configured text in order: 04 03 02 01.
  auto s = mgr->getSession(DevAddr{0x04, 0x03, 0x02, 0x01});
  ASSERT_TRUE(s);
  EXPECT_EQ(toHex(s->appSKey), "01529110E9A61CC35789427C9336AFD3");
  EXPECT_EQ(toHex(s->nwkSKey), "1112131415161718191A1B1C1D1E1F20");
  EXPECT_EQ(toHex(s->netId), "000001");
  EXPECT_EQ(s->region, Region::AS_923_925);
}

TEST(LoraWanSessionManager, EmptyLists) {
  // Region names follow the enum style rule, so As923_925 is accepted, and empty device lists are
  // valid.
  auto mgr = quietManager(Json::parse(R"({"region": "As923_925", "otaa": [], "abp": []})"));
  EXPECT_EQ(mgr->region, Region::AS_923_925);
  EXPECT_TRUE(mgr->otaa.empty());
  EXPECT_TRUE(mgr->sessions.empty());
}

// Each case changes one member of a fresh baseConf and expects one message. A missing or
// non-string value shows as empty backticks. For appKey, appSKey and nwkSKey the message never
// repeats the bad text, while EUIs, netId and devAddr do.
TEST(LoraWanSessionManager, ConfigurationErrors) {
  struct Case {
    const char* path;  // member to change: "region", "otaa", "abp" or "otaa.0.x" / "abp.0.x"
    Json value;        // null: remove it
    const char* message;
  };
  const Case cases[] = {
      {"region", nullptr, "Unknown region ``"},
      {"region", "as_923_925", "Unknown region `as_923_925`"},
      {"region", 923, "Unknown region ``"},
      {"otaa", Json::object(), "Missing otaa or not an array"},
      {"otaa", nullptr, "Missing otaa or not an array"},
      {"abp", nullptr, "Missing abp or not an array"},
      {"abp", "[]", "Missing abp or not an array"},
      {"otaa.appEui", "39363463336913A", "Missing or invalid appEui: `39363463336913A`"},
      {"otaa.devEui", nullptr, "Missing or invalid devEui: ``"},
      {"otaa.appKey", "98785H84J27FQGM0592L304N6T43435B", "Missing or invalid appKey ``"},
      {"otaa.netId", "CCBBA", "Missing or invalid netId `CCBBA`"},
      {"otaa.devAddr", 1234, "Missing or invalid devAddr: ``"},
      {"abp.devAddr", "0x030201", "Missing or invalid devAddr: `0x030201`"},
      {"abp.netId", "00000", "Missing or invalid netId `00000`"},
      {"abp.appSKey", "0102", "Missing or invalid appSKey: ``"},
      {"abp.nwkSKey", nullptr, "Missing or invalid nwkSKey: ``"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Json conf = baseConf();
    std::string path = c.path;
    // A dotted path edits that member in the first element of the named list; an undotted path
    // edits a top-level member.
    Json* target = &conf;
    std::string key = path;
    if (auto dot = path.find('.'); dot != std::string::npos) {
      target = &conf.at(path.substr(0, dot))[0];
      key = path.substr(dot + 1);
    }
    // A null value means the member is removed. The "[]" case is set as a JSON string, which the
    // abp check rejects as not an array.
    if (c.value.isNull()) {
      target->erase(key);
    } else {
      target->set(key, c.value);
    }
    EXPECT_EQ(confError(conf), c.message);
  }
}

// OTAA devices are read and logged before the abp member is checked, so a failure on abp leaves
// OTAA lines in the output but no ABP line.
TEST(LoraWanSessionManager, MissingAbpFailsAfterOtaaWasLogged) {
  Json conf = baseConf();
  conf.erase("abp");
  std::string out;
  EXPECT_EQ(confError(conf, &out), "Missing abp or not an array");
  EXPECT_NE(out.find("INFO: OTAA appEui=39363463336913AA"), std::string::npos);
  EXPECT_EQ(out.find("INFO: ABP"), std::string::npos);
}

// The nwkSKey is one hex digit short. Neither the error message nor any log line may contain that
// text or any configured key.
TEST(LoraWanSessionManager, NoKeyInAnyMessageOrLine) {
  Json conf = baseConf();
  std::string out;
  conf.at("abp")[0].set("nwkSKey", "1112131415161718191A1B1C1D1E1F2");
  std::string message = confError(conf, &out);
  EXPECT_EQ(message.find("1112131415161718191A1B1C1D1E1F2"), std::string::npos);
  for (const char* key : {kAppKeyA, "01010101010101010101010101010101", "01529110E9A61CC35789427C9336AFD3"}) {
    EXPECT_EQ(out.find(key), std::string::npos) << key;
  }
}

// The copy has the same devAddr but a different netId. Sessions hold one entry per address, and
// the later configuration entry wins.
TEST(LoraWanSessionManager, DuplicateAbpDevAddrKeepsTheLater) {
  Json conf = baseConf();
  Json second = conf.at("abp")[0];
  second.set("netId", "000002");
  conf.at("abp").push(second);
  auto mgr = quietManager(conf);
  ASSERT_EQ(mgr->sessions.size(), 1u);
  EXPECT_EQ(toHex(mgr->getSession(DevAddr{4, 3, 2, 1})->netId), "000002");
}

// Deleting an address that has no session changes nothing; deleting an existing one makes
// getSession return nullptr.
TEST(LoraWanSessionManager, GetAndDeleteSessions) {
  auto mgr = quietManager(baseConf());
  EXPECT_EQ(mgr->getSession(DevAddr{1, 2, 3, 4}), nullptr);
  mgr->delSession(DevAddr{1, 2, 3, 4});
  EXPECT_EQ(mgr->sessions.size(), 1u);
  mgr->delSession(DevAddr{4, 3, 2, 1});
  EXPECT_EQ(mgr->getSession(DevAddr{4, 3, 2, 1}), nullptr);
}

// What the device does with the join accept: decrypt with AES encryption,
// check the MIC, and derive the session keys.
struct DeviceView {
  // All 17 bytes of the accept after decryption, MHDR included; the fields below are slices of it.
  Bytes plain;
  AppNonce appNonce;
  NetId netId;
  DevAddr devAddr;
};

// A 17-byte accept is the MHDR plus one 16-byte block, so it has no CFList. In the plain bytes,
// AppNonce is at 1-3, NetID at 4-6, DevAddr at 7-10, DLSettings at 11, RxDelay at 12, and the MIC
// over bytes 0-12 at 13-16.
DeviceView openJoinAccept(const Bytes& onAir, const AesKey& appKey) {
  EXPECT_EQ(onAir.size(), 17u);
  // Byte 0, the MHDR, travels in the clear; only bytes 1-16 form the AES block.
  AesKey block = toByteArray<16>(ByteView(onAir).subspan(1));
  AesKey plain = aes128Encrypt(appKey, block);
  DeviceView v;
  v.plain = Bytes(17);
  v.plain[0] = onAir[0];
  std::copy(plain.begin(), plain.end(), v.plain.begin() + 1);
  v.appNonce = toByteArray<3>(ByteView(v.plain).subspan(1));
  v.netId = toByteArray<3>(ByteView(v.plain).subspan(4));
  v.devAddr = toByteArray<4>(ByteView(v.plain).subspan(7));
  // The MIC is checked with EXPECT rather than ASSERT, so the fields are still returned when it
  // does not match.
  Mic mic = cmac(appKey, ByteView(v.plain).first(13));
  EXPECT_EQ(toHex(mic), toHex(ByteView(v.plain).last(4)));
  return v;
}

// The join request of the same device with another DevNonce, signed anew.
JoinRequest signedJoinRequest(JoinRequest jr, const DevNonce& nonce, const AesKey& appKey) {
  jr.devNonce = nonce;
  // The signed body is MHDR, AppEUI, DevEUI and the new DevNonce, 1 + 8 + 8 + 2 = 19 bytes. The
  // MIC is its CMAC under appKey, so signing with a wrong key yields a request that fails
  // verification, as in the forged case.
  Bytes body;
  body.push_back(jr.mhdr);
  body.insert(body.end(), jr.appEui.begin(), jr.appEui.end());
  body.insert(body.end(), jr.devEui.begin(), jr.devEui.end());
  body.insert(body.end(), nonce.begin(), nonce.end());
  jr.mic = cmac(appKey, body);
  return jr;
}

// A configured device gets back a 17-byte join accept ready to send, with MHDR 0x20. Its session
// is stored under the configured devAddr, with keys that match initSessionKeys over the device's
// AppNonce and DevNonce.
TEST(LoraWanSessionManager, AcceptAnswersAConfiguredDevice) {
  auto mgr = quietManager(baseConf());
  JoinRequest jr = parseJoinRequest(hexBytes(kJoinA));
  JoinAnswer answer = mgr->accept(jr);
  EXPECT_EQ(answer.outcome, JoinOutcome::ACCEPTED);
  std::optional<LoraWanPacket>& pkt = answer.joinAccept;
  ASSERT_TRUE(pkt.has_value());
  EXPECT_EQ(pkt->payload.size(), 17u);
  EXPECT_EQ(pkt->payload[0], 0x20);
  EXPECT_EQ(pkt->power, 14);
  EXPECT_EQ(pkt->freq, 923200000u);
  ASSERT_EQ(pkt->mode(), PM_LORA);
  EXPECT_EQ(pkt->lora(), (LoraParams{.invert = true, .bw = BW_125, .sf = SF_10, .cr = CR_4_5}));

  AesKey appKey = parseHexByteArray<16>(kAppKeyA);
  DeviceView v = openJoinAccept(pkt->payload, appKey);
  EXPECT_EQ(toHex(v.netId), "CCBBAA");
  EXPECT_EQ(toHex(v.devAddr), "E7CD2C01");
  EXPECT_EQ(v.plain[11], 0x00);  // DLSettings
  EXPECT_EQ(v.plain[12], 0x01);  // RxDelay

  auto s = mgr->getSession(v.devAddr);
  ASSERT_TRUE(s);
  // The keys are derived from what the device decrypted, so the check does not depend on how the
  // manager chose the AppNonce.
  SessionKeys keys = initSessionKeys(appKey, v.appNonce, v.netId, jr.devNonce);
  EXPECT_EQ(s->nwkSKey, keys.nwkSKey);
  EXPECT_EQ(s->appSKey, keys.appSKey);
  // No uplink counter has been seen yet, and the downlink counter starts at 0.
  EXPECT_EQ(s->fCntUp, std::nullopt);
  EXPECT_EQ(s->fCntDn, 0u);
  EXPECT_EQ(s->region, Region::AS_923_925);
}

// Device B shares DevAddr 04030201 with the ABP entry, so its join replaces that session object
// instead of adding one.
TEST(LoraWanSessionManager, AcceptReplacesTheSessionOfTheDevAddr) {
  auto mgr = quietManager(baseConf());
  auto abp = mgr->getSession(DevAddr{4, 3, 2, 1});
  ASSERT_TRUE(abp);
  JoinRequest jr = parseJoinRequest(base64Bytes(kJoinB));
  auto first = mgr->accept(jr);
  ASSERT_TRUE(first.joinAccept.has_value());
  auto joined = mgr->getSession(DevAddr{4, 3, 2, 1});
  EXPECT_NE(joined, abp);
  EXPECT_EQ(toHex(joined->netId), "000013");
  EXPECT_EQ(mgr->sessions.size(), 1u);

  // The device joins again with a new DevNonce.
  auto second = mgr->accept(signedJoinRequest(jr, DevNonce{0x01, 0x00}, filledKey(0x01)));
  // Repeating the first request would be refused as a reused DevNonce, so the second join is
  // re-signed with a fresh one. It again creates a new session object.
  ASSERT_TRUE(second.joinAccept.has_value());
  EXPECT_NE(mgr->getSession(DevAddr{4, 3, 2, 1}), joined);
}

// Flipping the top bit of MIC byte 19 or 22, or the low bit of DevEUI byte 9, gives the same
// NO_OTAA_RECORD outcome, so a bad MIC and an unknown device are not told apart. Nothing is
// stored, so only the ABP session remains.
TEST(LoraWanSessionManager, AcceptRefusesWrongMicOrUnknownDevice) {
  auto mgr = quietManager(baseConf());
  Bytes frame = hexBytes(kJoinA);
  for (size_t i : {19u, 22u}) {
    Bytes bad = frame;
    bad[i] ^= 0x80;
    EXPECT_EQ(mgr->accept(parseJoinRequest(bad)).outcome, JoinOutcome::NO_OTAA_RECORD);
  }
  Bytes otherDev = frame;
  otherDev[9] ^= 0x01;  // first byte of the DevEUI
  JoinAnswer unknown = mgr->accept(parseJoinRequest(otherDev));
  EXPECT_EQ(unknown.outcome, JoinOutcome::NO_OTAA_RECORD);
  EXPECT_FALSE(unknown.joinAccept.has_value());
  EXPECT_EQ(mgr->sessions.size(), 1u);
  EXPECT_EQ(mgr->getSession(DevAddr{0xE7, 0xCD, 0x2C, 0x01}), nullptr);
}

// A device's DevNonces are remembered: a join request that repeats one is
// not answered and changes no session, however long after; a forged request
// (bad MIC) with a fresh DevNonce does not use that nonce up.
TEST(LoraWanSessionManager, ReusedDevNonceIsRefused) {
  // The replay leaves the stored session as the same object. The forged request with nonce 0x77
  // fails on its MIC, and that same nonce then succeeds when signed with the right key.
  auto mgr = quietManager(baseConf());
  const AesKey appKey = filledKey(0x01);
  JoinRequest jr = parseJoinRequest(base64Bytes(kJoinB));
  ASSERT_EQ(mgr->accept(jr).outcome, JoinOutcome::ACCEPTED);
  auto joined = mgr->getSession(DevAddr{4, 3, 2, 1});

  JoinAnswer replay = mgr->accept(jr);
  EXPECT_EQ(replay.outcome, JoinOutcome::DEV_NONCE_REUSED);
  EXPECT_FALSE(replay.joinAccept.has_value());
  EXPECT_EQ(mgr->getSession(DevAddr{4, 3, 2, 1}), joined);

  JoinRequest forged = signedJoinRequest(jr, DevNonce{0x77, 0x00}, filledKey(0x02));
  EXPECT_EQ(mgr->accept(forged).outcome, JoinOutcome::NO_OTAA_RECORD);
  EXPECT_EQ(mgr->accept(signedJoinRequest(jr, DevNonce{0x77, 0x00}, appKey)).outcome, JoinOutcome::ACCEPTED);

  // The other device's nonces are its own.
  JoinRequest other = parseJoinRequest(hexBytes(kJoinA));
  // Device A reusing device B's accepted DevNonce is still accepted, so nonce histories are kept
  // per device.
  JoinRequest otherWithSameNonce = signedJoinRequest(other, jr.devNonce, parseHexByteArray<16>(kAppKeyA));
  EXPECT_EQ(mgr->accept(otherWithSameNonce).outcome, JoinOutcome::ACCEPTED);
}

// The history is bounded: the oldest DevNonce is forgotten first.
TEST(LoraWanSessionManager, DevNonceHistoryKeepsTheLastOnes) {
  // Fills the history to kCapacity with distinct two-byte nonces, low byte first.
  DevNonceHistory h;
  const auto nonce = [](size_t i) { return DevNonce{static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)}; };
  for (size_t i = 0; i < DevNonceHistory::kCapacity; ++i) h.add(nonce(i));
  // Re-adding nonce 5 does not grow the history, and nonce 0 stays the oldest, so the next new
  // nonce evicts it.
  h.add(nonce(5));  // known: changes nothing
  EXPECT_EQ(h.inOrder().size(), DevNonceHistory::kCapacity);
  EXPECT_TRUE(h.contains(nonce(0)));
  h.add(nonce(DevNonceHistory::kCapacity));
  EXPECT_EQ(h.inOrder().size(), DevNonceHistory::kCapacity);
  EXPECT_FALSE(h.contains(nonce(0)));
  EXPECT_TRUE(h.contains(nonce(1)));
  EXPECT_TRUE(h.contains(nonce(DevNonceHistory::kCapacity)));
  EXPECT_EQ(h.inOrder().front(), nonce(1));
  EXPECT_EQ(h.inOrder().back(), nonce(DevNonceHistory::kCapacity));
}

// The twin has the same EUIs but a different appKey and devAddr. Appended after the original, it
// is never used, because the original matches first and is accepted. Placed first, the twin is
// chosen, its key fails the MIC, and accept does not go on to later entries with the same EUIs.
TEST(LoraWanSessionManager, FirstMatchingDeviceAnswers) {
  Json conf = baseConf();
  Json twin = conf.at("otaa")[0];
  twin.set("appKey", "00000000000000000000000000000000");
  twin.set("devAddr", "AABBCCDD");
  // The same device listed once more, after and then before the original.
  conf.at("otaa").push(twin);
  auto mgr = quietManager(conf);
  JoinRequest jr = parseJoinRequest(hexBytes(kJoinA));
  ASSERT_EQ(mgr->accept(jr).outcome, JoinOutcome::ACCEPTED);
  EXPECT_TRUE(mgr->getSession(DevAddr{0xE7, 0xCD, 0x2C, 0x01}));

  auto& list = conf.at("otaa").elems();
  list.insert(list.begin(), twin);
  auto mgr2 = quietManager(conf);
  // the first twin's AppKey does not match the MIC
  EXPECT_EQ(mgr2->accept(jr).outcome, JoinOutcome::NO_OTAA_RECORD);
}

// With no configuration at all, the region is read first and fails with an empty name.
TEST(LoraWanSessionManager, AbsentSectionFailsOnTheRegion) {
  ::testing::internal::CaptureStdout();
  try {
    newLoraWanSessionManager(nullptr);
    ADD_FAILURE();
  } catch (const LoraWanSessionManagerError& e) {
    EXPECT_STREQ(e.what(), "Unknown region ``");
  }
  ::testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace velmarond
