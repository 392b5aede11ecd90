/*
 * Checks how udpEncode turns a driver record into a PUSH_DATA datagram, which is a twelve-byte
 * header followed by JSON with one rxpk entry, and how packetReport lays a record out for
 * reporting. loraRecord supplies a LoRa record that each case changes a field at a time, and
 * jsonPart skips the header so the JSON can be read back. Radio parameter texts, printf-style
 * numbers, base64 payloads, size and modulation errors, and random tokens are each checked.
 */
#include "worker/forward.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cmath>
#include <cstdio>
#include <set>

#include "log.hpp"
#include "sx1301/sx1301_hal.hpp"
#include "utils/buffer.hpp"
#include "worker/worker_test_helpers.hpp"

namespace velmarond {
namespace {

DriverRxPacket loraRecord() {
  DriverRxPacket p = testing::record({0x40, 0x01, 0x02, 0xFF}, STAT_CRC_OK, 0x08);
  p.if_chain = 2;
  p.count_us = 123456789;
  p.rf_chain = 1;
  p.rssi = -57.4f;
  p.snr = 9.25f;
  p.snr_min = 7.0f;
  p.snr_max = 11.5f;
  p.payload[4] = 0xAA;  // beyond size: never sent
  return p;
}

const Eui kGateway = {0xAA, 0x55, 0x5A, 0x00, 0x00, 0x00, 0x01, 0x01};

Json jsonPart(const std::string& datagram) { return Json::parse(datagram.substr(12)); }

TEST(UdpEncode, PushDataHeaderAndLoraRxpk) {
  std::string d = udpEncode(kGateway, loraRecord(), 0xBEEF);
  ASSERT_GT(d.size(), 12u);
  // The header is a first byte, then the token low byte first, a zero byte, and the eight gateway
  // EUI bytes.
  EXPECT_EQ(d.substr(0, 12), std::string("\x02\xEF\xBE\x00\xAA\x55\x5A\x00\x00\x00\x01\x01", 12));
  // data holds base64 of only the four bytes within size, so the 0xAA after them does not appear.
  EXPECT_EQ(d.substr(12),
            R"({"rxpk":[{"tmst":123456789,"chan":2,"rfch":1,"freq":923.200000,"stat":1,"modu":"LORA",)"
            R"("datr":"SF9BW125","codr":"4/5","lsnr":9.2,"rssi":-57,"size":4,"data":"QAEC/w=="}]})");
}

TEST(UdpEncode, RadioParameterTexts) {
  struct Case {
    uint8_t status, bandwidth, coderate;
    uint32_t datarate;
    float rssi;
    int stat;
    const char *datr, *codr;
    int rssiOut;
  };
  for (const auto& c : {
           // A bad CRC gives stat -1, while no CRC and unknown statuses give 0. Bandwidth and
           // coding-rate codes outside the tables give "?". rssi rounds halves away from zero, so
           // -57.5 becomes -58 and -0.4 becomes 0.
           Case{STAT_CRC_BAD, 0x01, 4, 0x40, -57.5f, -1, "SF12BW500", "4/8", -58},
           Case{STAT_NO_CRC, 0x02, 0, 0x02, 57.5f, 0, "SF7BW250", "OFF", 58},
           Case{0x00, 0x07, 9, 0x7E, -0.4f, 0, "SF?BW?", "?", 0},
           Case{0x42, 0x03, 2, 0x10, -120.6f, 0, "SF10BW125", "4/6", -121},
       }) {
    DriverRxPacket r = loraRecord();
    r.status = c.status;
    r.bandwidth = c.bandwidth;
    r.coderate = c.coderate;
    r.datarate = c.datarate;
    r.rssi = c.rssi;
    Json rx = jsonPart(udpEncode(kGateway, r, 1)).at("rxpk")[0];  // strict JSON, whatever the status
    EXPECT_EQ(rx.at("stat").asInt(), c.stat);
    EXPECT_EQ(rx.at("datr").asString(), c.datr);
    EXPECT_EQ(rx.at("codr").asString(), c.codr);
    EXPECT_EQ(rx.at("rssi").asInt(), c.rssiOut);
  }
}

TEST(UdpEncode, FskHasBitRateAndNoCodingRateOrSnr) {
  DriverRxPacket r = loraRecord();
  r.modulation = MOD_FSK;
  r.datarate = 50000;
  r.freq_hz = 868300001;
  std::string d = udpEncode(kGateway, r, 7);
  // FSK writes its bit rate as a number in datr, and 868300001 Hz becomes 868.300001 MHz.
  EXPECT_NE(d.find(R"("freq":868.300001,"stat":1,"modu":"FSK","datr":50000,"rssi":-57,)"), std::string::npos) << d;
  Json rx = jsonPart(d).at("rxpk")[0];
  EXPECT_FALSE(rx.contains("codr"));
  EXPECT_FALSE(rx.contains("lsnr"));
}

// The numbers keep the text the forwarder has always sent, which is
// printf's: six decimals of MHz, one of SNR (ties to even, as printf rounds
// the exact binary value), whole dBm.
TEST(UdpEncode, NumbersReadAsPrintfWritesThem) {
  struct Case {
    uint32_t freqHz;
    float snr;
    float rssi;
  };
  // The cases cover zero, negative zero, the largest 32-bit frequency, exact halves, and values
  // with no exact binary form. lround takes halves away from zero, so -0.5 dBm gives -1.
  const Case cases[] = {
      {0, 0.0f, 0.0f},           {1, -0.0f, -0.5f},         {868300001, 0.25f, -57.5f},
      {923200000, -0.05f, -0.4f}, {4294967295u, 9.95f, 0.5f}, {433050000, -12.75f, -137.6f},
  };
  for (const Case& c : cases) {
    DriverRxPacket r = loraRecord();
    r.freq_hz = c.freqHz;
    r.snr = c.snr;
    r.rssi = c.rssi;
    char want[128];
    std::snprintf(want, sizeof want, R"("freq":%.6f,)", static_cast<double>(c.freqHz) / 1e6);
    const std::string d = udpEncode(kGateway, r, 0);
    EXPECT_NE(d.find(want), std::string::npos) << d;
    std::snprintf(want, sizeof want, R"("lsnr":%.1f,"rssi":%ld,)", static_cast<double>(c.snr), std::lround(c.rssi));
    EXPECT_NE(d.find(want), std::string::npos) << d;
  }
}

TEST(UdpEncode, FullPayloadAndFailures) {
  DriverRxPacket r = loraRecord();
  for (int i = 0; i < 256; ++i) r.payload[i] = static_cast<uint8_t>(i);
  r.size = 256;
  Json rx = jsonPart(udpEncode(kGateway, r, 0)).at("rxpk")[0];
  std::string data = rx.at("data").asString();
  unsigned char decoded[256 + 4];
  // 256 bytes make 85 full groups of three plus one byte more, so 86 groups of four characters
  // decode to 258 bytes.
  int n = EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  ASSERT_EQ(n, 258);  // EVP_DecodeBlock counts the padding
  for (int i = 0; i < 256; ++i) ASSERT_EQ(decoded[i], i);
  EXPECT_EQ(rx.at("size").asInt(), 256);

  r.size = 257;
  // The payload buffer holds 256 bytes, so any larger size is refused with RangeError.
  EXPECT_THROW(udpEncode(kGateway, r, 0), RangeError);
  r.size = 0;
  EXPECT_EQ(jsonPart(udpEncode(kGateway, r, 0)).at("rxpk")[0].at("data").asString(), "");
  r.modulation = 0x30;
  try {
    udpEncode(kGateway, r, 0);
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Unknown modulation 48");
  }
}

TEST(UdpEncode, RandomTokens) {
  std::set<std::string> tokens;
  // Without a token argument each datagram gets its own token in bytes 1 and 2, and twenty draws
  // must not all agree.
  for (int i = 0; i < 20; ++i) tokens.insert(udpEncode(kGateway, loraRecord()).substr(1, 2));
  EXPECT_GT(tokens.size(), 1u);
}

TEST(PacketReport, CopiesTheMessagesMembersInOrder) {
  DriverRxPacket r = loraRecord();
  Json msg = toJson(r);
  Json content = Json::object({{"deviceType", "door_sense"}});
  // The nanosecond time is cut to milliseconds (.123). The members follow the message's own order,
  // the payload is the uppercase hex of size bytes, and content comes last.
  Json rep = packetReport(1700000000123456789, msg, r, content);
  EXPECT_EQ(rep.toCompact(),
            R"({"timestamp":"2023-11-14T22:13:20.123Z","bandwidth":3,"datarate":8,"coderate":1,)"
            R"("freq":923200000,"modulation":16,"rssi":)" +
                msg.at("rssi").toCompact() +
                R"(,"size":4,"snr_min":7.0,"snr":9.25,"snr_max":11.5,"status":16,"payload":"400102FF",)"
                R"("content":{"deviceType":"door_sense"}})");
  // rssi is copied from the message as a float, not rounded to whole dBm as it is in the datagram.
  EXPECT_TRUE(rep.at("rssi").isFloat());
  // The same message read from its text (members made) gives the same text.
  EXPECT_EQ(packetReport(1700000000123456789, Json::parse(toJson(r).toCompact()), r, content).toCompact(),
            rep.toCompact());
}

}  // namespace
}  // namespace velmarond
