/*
 * Checks that toDriverRxPacket reads back the JSON form of a driver record, both as built and as
 * reparsed text, and how it narrows, fills and refuses members. It also checks how sf maps
 * datarate codes to spreading factors, and that RxPacket's kind-specific accessors throw Defect
 * for any other kind.
 */
#include "worker/rx_packet.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>

#include "lorawan/lorawan_region.hpp"
#include "worker/worker_test_helpers.hpp"

namespace velmarond {
namespace {

DriverRxPacket sample() {
  DriverRxPacket p = testing::record({0x40, 0xFF, 0x07}, STAT_CRC_OK, 0x08);
  p.if_chain = 3;
  // 4000000000 lies beyond the signed 32-bit range, so the round trip must keep it unsigned.
  p.count_us = 4000000000u;
  p.rf_chain = 1;
  p.snr = 9.25f;
  p.snr_max = 11.5f;
  p.crc = 0xBEEF;
  // This byte lies past size. The comparison below covers the whole payload array, so the JSON
  // form must carry all 256 bytes.
  p.payload[255] = 0x99;
  return p;
}

TEST(DriverRxPacketFromJson, ReadsBackTheRecordsJsonForm) {
  DriverRxPacket in = sample();
  DriverRxPacket out = toDriverRxPacket(toJson(in));
  EXPECT_EQ(std::memcmp(&in.payload, &out.payload, sizeof in.payload), 0);
  EXPECT_EQ(out.freq_hz, in.freq_hz);
  EXPECT_EQ(out.count_us, in.count_us);
  EXPECT_EQ(out.if_chain, 3);
  EXPECT_EQ(out.rf_chain, 1);
  EXPECT_EQ(out.datarate, 0x08u);
  EXPECT_EQ(out.rssi, -57.5f);
  EXPECT_EQ(out.snr_max, 11.5f);
  EXPECT_EQ(out.crc, 0xBEEF);
  EXPECT_EQ(out.size, 3);
}

TEST(DriverRxPacketFromJson, TheRadioThreadsRecordAndItsTextReadTheSame) {
  const DriverRxPacket in = sample();
  const DriverRxPacket direct = toDriverRxPacket(toJson(in));
  // Parsing the compact text rereads every number, so floats and large integers must come back
  // exactly.
  const DriverRxPacket read = toDriverRxPacket(Json::parse(toJson(in).toCompact()));
  auto fields = [](const DriverRxPacket& p) {
    return std::make_tuple(p.freq_hz, p.if_chain, p.status, p.count_us, p.rf_chain, p.modulation, p.bandwidth,
                           p.datarate, p.coderate, p.rssi, p.snr, p.snr_min, p.snr_max, p.crc, p.size,
                           std::string(p.payload, p.payload + sizeof p.payload));
  };
  EXPECT_EQ(fields(direct), fields(in));
  EXPECT_EQ(fields(read), fields(in));
}

TEST(DriverRxPacketFromJson, KeepsLowBitsTakesIntegerFloatsAndShortPayloads) {
  Json j = toJson(sample());
  // 0x1FF keeps only its low byte, 0xFF. An integer rssi is taken as a float, a two-element
  // payload leaves the rest zero, and unknown members are ignored.
  j.set("if_chain", Json(0x1FF));
  j.set("rssi", Json(-80));
  Json payload = Json::array();
  payload.push(Json(1));
  payload.push(Json(2));
  j.set("payload", payload);
  j.set("extra", Json("ignored"));
  DriverRxPacket out = toDriverRxPacket(j);
  EXPECT_EQ(out.if_chain, 0xFF);
  EXPECT_EQ(out.rssi, -80.0f);
  EXPECT_EQ(out.payload[0], 1);
  EXPECT_EQ(out.payload[1], 2);
  EXPECT_EQ(out.payload[2], 0);
  EXPECT_EQ(out.payload[255], 0);
}

std::string errorOf(const Json& j) {
  try {
    toDriverRxPacket(j);
  } catch (const CatchableError& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(DriverRxPacketFromJson, ReportsMissingAndMistypedMembers) {
  Json j = toJson(sample());
  j.erase("snr_min");
  // Each error names the member by its JSON path.
  EXPECT_EQ(errorOf(j), "key not found: .snr_min");
  j = toJson(sample());
  j.set("status", Json(16.0));
  EXPECT_EQ(errorOf(j), "Incorrect JSON kind. Wanted 'integer' in '.status' but got 'float'.");
  j = toJson(sample());
  j.set("payload", Json("AA"));
  EXPECT_EQ(errorOf(j), "Incorrect JSON kind. Wanted 'array' in '.payload' but got 'string'.");
  j = toJson(sample());
  j.at("payload")[4] = Json("x");
  EXPECT_EQ(errorOf(j), "Incorrect JSON kind. Wanted 'integer' in '.payload[4]' but got 'string'.");
  j = toJson(sample());
  j.at("payload").push(Json(0));
  EXPECT_THROW(toDriverRxPacket(j), CatchableError);
  EXPECT_THROW(toDriverRxPacket(Json(nullptr)), KeyError);
  // A float beyond a float's range would be an infinity in the PUSH_DATA text.
  for (double v : {1e39, -1e300}) {
    j = toJson(sample());
    j.set("snr", Json(v));
    EXPECT_EQ(errorOf(j), "value out of range: .snr");
  }
  j = toJson(sample());
  j.set("rssi", Json(-3.4e38));
  EXPECT_FLOAT_EQ(toDriverRxPacket(j).rssi, -3.4e38f);
}

TEST(RxPacketSf, SpreadingFactorOfEachDatarateCode) {
  struct Case {
    uint32_t code;
    int sf;
  };
  // Codes 0x02 to 0x40 are single bits for SF7 to SF12. 0 gives -1, 0x7E gives -2, and 0x01 or an
  // FSK bit rate such as 50000 gives -3.
  for (auto c : {Case{0, -1}, Case{0x02, 7}, Case{0x04, 8}, Case{0x08, 9}, Case{0x10, 10}, Case{0x20, 11},
                 Case{0x40, 12}, Case{0x7E, -2}, Case{0x01, -3}, Case{50000, -3}})
    EXPECT_EQ(sf(c.code), c.sf) << c.code;
}

TEST(RxPacket, KindFieldsOnlyForTheirKind) {
  RxPacket p;
  // A default RxPacket has kind RX_INVALID_CRC and holds neither a join request nor a MAC payload.
  EXPECT_EQ(p.kind(), RxPacketKind::RX_INVALID_CRC);
  EXPECT_THROW(p.joinRequest(), Defect);
  JoinRequest jr;
  jr.devNonce = {1, 2};
  p.setJoinRequest(jr);
  EXPECT_EQ(p.joinRequest(), jr);
  EXPECT_THROW(p.macPayload(), Defect);
  // Setting a MAC payload replaces the join request, and setKind alone makes the address accessor
  // throw too.
  p.setMacPayload({1, 2, 3, 4}, MacPayload{});
  EXPECT_EQ(p.devAddr(), (DevAddr{1, 2, 3, 4}));
  EXPECT_THROW(p.joinRequest(), Defect);
  p.setKind(RxPacketKind::RX_NO_SESSION);
  EXPECT_THROW(p.devAddr(), Defect);
}

}  // namespace
}  // namespace velmarond
