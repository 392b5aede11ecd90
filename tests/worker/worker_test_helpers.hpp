// Shared by the worker and worker-thread tests: a configuration with one
// personalised and one over-the-air device, frames from them, receive
// records, and the four named proxies driven by the test's event loop.
#pragma once

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "async/event_loop.hpp"
#include "json/json.hpp"
#include "lorawan/lorawan_crypto.hpp"
#include "lorawan/lorawan_session.hpp"
#include "lorawan/lorawan_utils.hpp"
#include "sx1301/sx1301_hal.hpp"
#include "support/run_loop.hpp"
#include "support/thread_proxy_probe.hpp"
#include "threadproxy.hpp"
#include "worker/format/door_sense.hpp"

namespace velmarond::testing {

inline constexpr const char* kAbpDevAddr = "04030201";
inline constexpr const char* kAbpNetId = "000013";
inline constexpr const char* kAbpNwkSKey = "2B7E151628AED2A6ABF7158809CF4F3C";
inline constexpr const char* kAbpAppSKey = "000102030405060708090A0B0C0D0E0F";
inline constexpr const char* kOtaaAppEui = "70B3D57ED0000001";
inline constexpr const char* kOtaaDevEui = "0004A30B001C0530";
inline constexpr const char* kOtaaAppKey = "00112233445566778899AABBCCDDEEFF";
inline constexpr const char* kOtaaDevAddr = "26011F00";
inline constexpr const char* kGatewayId = "AA555A0000000101";

// A door-sense reading scrambled the way a sensor does, for spreading
// factor sf: x holds the device id (bits 0-15), the voltage field (16-25)
// and the state (26-31).
inline std::vector<uint8_t> scrambleDoorSense(int sf, uint32_t x, uint8_t version, uint8_t m) {
  const auto& k = doorSenseKeys[static_cast<size_t>(sf - 7)];
  uint32_t kw = uint32_t(k[0]) | uint32_t(k[1]) << 8 | uint32_t(k[2]) << 16 | uint32_t(k[3]) << 24;
  uint32_t w = x ^ kw ^ (uint32_t(m) * 0x01010101u);
  return {uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(w >> 24), uint8_t(version ^ k[4] ^ m),
          uint8_t(m ^ k[5])};
}

inline uint32_t doorSenseFields(uint16_t id, uint32_t vccField, uint32_t state) {
  return id | vccField << 16 | state << 26;
}

inline Bytes hexToBytes(std::string_view text) {
  Bytes out(text.size() / 2);
  parseHexInto(text, out.data(), out.size());
  return out;
}

inline Json lorawanConf() {
  return Json::object(
      {{"region", "AS_923_925"},
       {"otaa", JsonArray{Json::object({{"appEui", kOtaaAppEui},
                                        {"devEui", kOtaaDevEui},
                                        {"appKey", kOtaaAppKey},
                                        {"netId", "000013"},
                                        {"devAddr", kOtaaDevAddr}})}},
       {"abp", JsonArray{Json::object(
                   {{"devAddr", kAbpDevAddr}, {"netId", kAbpNetId}, {"appSKey", kAbpAppSKey}, {"nwkSKey", kAbpNwkSKey}})}}});
}

// Radio 0 transmits (SX1257) with a gain table that tops out at 27 dBm.
inline Json radioConf() {
  return Json::parse(R"({"radio_0": {"enable": true, "type": "SX1257", "freq": 923600000, "tx_enable": true},
    "radio_1": {"enable": true, "type": "SX1257", "freq": 924400000},
    "tx_lut_0": {"rf_power": -6}, "tx_lut_1": {"rf_power": 27}, "tx_lut_2": {"rf_power": 14}})");
}

inline Json workerConf(Json gateway) {
  return Json::object(
      {{"SX1301_conf", radioConf()}, {"gateway_conf", std::move(gateway)}, {"lorawan_conf", lorawanConf()}});
}

inline LoraWanSessionRef abpSession() {
  return newLoraWanSession(Region::AS_923_925, parseHexByteArray<4>(kAbpDevAddr), parseHexByteArray<3>(kAbpNetId),
                           parseHexByteArray<16>(kAbpNwkSKey), parseHexByteArray<16>(kAbpAppSKey));
}

// An on-air data frame of the personalised device with its 32-bit counter.
inline Bytes abpFrame(MType type, uint32_t fCnt, uint8_t fPort, const Bytes& plain) {
  auto s = abpSession();
  return serialize(initMacPayload(*s, type, fCnt, fPort, plain), *s);
}

// A join request of the over-the-air device with a correct MIC.
inline Bytes joinRequestFrame(uint16_t devNonce) {
  Bytes f = {0x00};
  Bytes appEui = hexToBytes(kOtaaAppEui), devEui = hexToBytes(kOtaaDevEui);
  f.insert(f.end(), appEui.begin(), appEui.end());
  f.insert(f.end(), devEui.begin(), devEui.end());
  f.push_back(static_cast<uint8_t>(devNonce));
  f.push_back(static_cast<uint8_t>(devNonce >> 8));
  Mic mic = cmac(parseHexByteArray<16>(kOtaaAppKey), f);
  f.insert(f.end(), mic.begin(), mic.end());
  return f;
}

// The log lines without their leading time stamps.
inline std::vector<std::string> untimed(const std::string& out) {
  std::vector<std::string> lines;
  static const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z )");
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    std::string line = out.substr(start, end - start);
    lines.push_back(std::regex_replace(line, stamp, "", std::regex_constants::format_first_only));
    start = end + 1;
  }
  return lines;
}

inline DriverRxPacket record(const Bytes& payload, uint8_t status = STAT_CRC_OK, uint32_t datarate = 0x10) {
  DriverRxPacket p;
  std::memset(&p, 0, sizeof p);
  p.freq_hz = 923200000;
  p.if_chain = 1;
  p.status = status;
  p.count_us = 1000;
  p.modulation = MOD_LORA;
  p.bandwidth = 0x03;
  p.datarate = datarate;
  p.coderate = 1;
  p.rssi = -57.5f;
  p.snr = 9.5f;
  p.snr_min = 8.0f;
  p.snr_max = 11.0f;
  p.size = static_cast<uint16_t>(payload.size());
  if (!payload.empty()) std::memcpy(p.payload, payload.data(), payload.size());
  return p;
}

// "main" (serving "conf"), "worker", and "lora" and "web" recording what
// reaches them, all polled on the calling thread's loop.
struct Proxies {
  std::shared_ptr<MainThreadProxy> main = newMainThreadProxy("main", 0);
  std::shared_ptr<ThreadProxy> worker, lora, web;
  std::vector<Json> loraSends;  // payloads of "send" to "lora"
  std::vector<Json> webReports;  // payloads of "newpkt" to "web"
  bool loraRefuses = false;      // "send" fails, as with a full transmit queue

  Json conf;  // what "main" answers to "conf"

  explicit Proxies(Json configuration = Json()) : conf(std::move(configuration)) {
    auto make = [this](const char* name) {
      ThreadToken t = main->createToken(name, 0);
      return newThreadProxy(t.name, t.mainChannel, t.systemChannel, t.eventChannel);
    };
    worker = make("worker");
    lora = make("lora");
    web = make("web");
    main->on("conf", [c = conf](Json) { return readyFuture(c); });
    lora->on("send", [this](Json p) {
      if (loraRefuses) return failedFuture<Json>(std::make_exception_ptr(IOError("transmit queue full")));
      loraSends.push_back(std::move(p));
      return readyFuture(Json());
    });
    web->on("newpkt", [this](Json p) {
      webReports.push_back(std::move(p));
      return readyFuture(Json());
    });
    for (auto& p : {std::shared_ptr<ThreadProxy>(main), worker, lora, web}) {
      polling.push_back(p->poll());
      spawn(polling.back());
    }
  }
  ~Proxies() {
    for (auto& p : {std::shared_ptr<ThreadProxy>(main), worker, lora, web}) ThreadProxyProbe::stopPolling(*p);
    // Each poll ends at its next step: waited for, so that none is left
    // pending when the proxies go.
    velmarond::testing::runLoopUntil([this] {
      for (const Future<void>& p : polling)
        if (!p.finished()) return false;
      return true;
    });
    for (auto& p : {std::shared_ptr<ThreadProxy>(main), worker, lora, web}) ThreadProxyProbe::dropActions(*p);
  }
  std::vector<Future<void>> polling;
};

}  // namespace velmarond::testing
