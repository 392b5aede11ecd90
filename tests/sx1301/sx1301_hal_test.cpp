/*
 * Tests toJson on DriverRxPacket, the receive record the library fills. recordFromBytes lays out a
 * record byte by byte, little-endian, and copies it into the struct, so the tests check both the
 * struct's layout and the conversion. The conversion must give sixteen members in field order,
 * unsigned integers, floats widened exactly to double, and the whole 256-byte payload whatever
 * size says. The last test checks that toJson yields a Json backed by an RxRecordMaker that gives
 * the same members, text and copies as the built object.
 */
#include "sx1301/sx1301_hal.hpp"

#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

namespace velmarond {
namespace {

// A receive record as the library writes it, byte by byte (little-endian).
DriverRxPacket recordFromBytes() {
  // These offsets must match DriverRxPacket: freq_hz at 0, count_us at 8, datarate at 16, four
  // floats from 24, a 16-bit crc at 40, size at 42 and the payload from 44.
  uint8_t raw[sizeof(DriverRxPacket)] = {};
  auto put32 = [&](size_t off, uint32_t v) {
    for (int i = 0; i < 4; i++) raw[off + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  auto putF = [&](size_t off, float f) {
    uint32_t bits;
    // memcpy takes the float's bit pattern without converting it.
    std::memcpy(&bits, &f, 4);
    put32(off, bits);
  };
  put32(0, 868100000);
  raw[4] = 7;     // if_chain
  raw[5] = 0x11;  // status
  put32(8, 0x80000001u);
  raw[12] = 1;     // rf_chain
  raw[13] = 0x10;  // modulation
  raw[14] = 3;     // bandwidth
  put32(16, 0x40);
  raw[20] = 4;  // coderate
  putF(24, -57.25f);
  putF(28, 9.8f);
  putF(32, -20.5f);
  putF(36, 12.0f);
  raw[40] = 0x34;
  raw[41] = 0x12;  // crc 0x1234
  raw[42] = 3;
  raw[43] = 0;  // size 3
  raw[44] = 0xDE;
  raw[45] = 0xAD;
  raw[46] = 0xBE;
  // Bytes past size stay in the payload, and toJson must still report them.
  raw[47] = 0xEF;  // a byte of an earlier packet beyond size
  DriverRxPacket pkt;
  std::memcpy(&pkt, raw, sizeof pkt);
  return pkt;
}

TEST(DriverRxPacketJson, SixteenMembersInFieldOrderFromTheLibrarysBytes) {
  Json j = toJson(recordFromBytes());
  ASSERT_TRUE(j.isObject());
  const char* names[] = {"freq_hz", "if_chain", "status",   "count_us", "rf_chain", "modulation",
                         "bandwidth", "datarate", "coderate", "rssi",    "snr",      "snr_min",
                         "snr_max", "crc",      "size",     "payload"};
  ASSERT_EQ(j.members().size(), 16u);
  for (size_t i = 0; i < 16; i++) EXPECT_EQ(j.members()[i].first, names[i]);

  EXPECT_EQ(j.at("freq_hz").asInt(), 868100000);
  EXPECT_EQ(j.at("if_chain").asInt(), 7);
  EXPECT_EQ(j.at("status").asInt(), 0x11);
  // count_us is read unsigned, so 0x80000001 stays positive.
  EXPECT_EQ(j.at("count_us").asInt(), 0x80000001LL);  // never negative
  EXPECT_EQ(j.at("rf_chain").asInt(), 1);
  EXPECT_EQ(j.at("modulation").asInt(), 0x10);
  EXPECT_EQ(j.at("bandwidth").asInt(), 3);
  EXPECT_EQ(j.at("datarate").asInt(), 0x40);
  EXPECT_EQ(j.at("coderate").asInt(), 4);
  EXPECT_EQ(j.at("crc").asInt(), 0x1234);
  EXPECT_EQ(j.at("size").asInt(), 3);
}

TEST(DriverRxPacketJson, FloatsAreWidenedExactly) {
  Json j = toJson(recordFromBytes());
  ASSERT_TRUE(j.at("rssi").isFloat());
  EXPECT_EQ(j.at("rssi").asFloat(), -57.25);
  // 9.8f widens to exactly 9.80000019073486328125, and its text is the shortest double that reads
  // back to that value, not 9.8.
  EXPECT_EQ(j.at("snr").asFloat(), 9.80000019073486328125);
  EXPECT_EQ(j.at("snr").toCompact(), "9.800000190734863");
  EXPECT_EQ(j.at("snr_min").asFloat(), -20.5);
  EXPECT_TRUE(j.at("snr_max").isFloat());
  // A whole-number float still prints with .0, so the text reads back as a float.
  EXPECT_EQ(j.at("snr_max").toCompact(), "12.0");
}

TEST(DriverRxPacketJson, PayloadHoldsAll256BytesWhateverTheSize) {
  Json j = toJson(recordFromBytes());
  const Json& p = j.at("payload");
  ASSERT_EQ(p.size(), 256u);
  EXPECT_EQ(p[0].asInt(), 0xDE);
  EXPECT_EQ(p[1].asInt(), 0xAD);
  EXPECT_EQ(p[2].asInt(), 0xBE);
  EXPECT_EQ(p[3].asInt(), 0xEF);
  EXPECT_EQ(p[255].asInt(), 0);

  DriverRxPacket full;
  // With every byte 0xFF, unsigned fields show their maxima and the float bits form a NaN.
  std::memset(&full, 0xFF, sizeof full);
  Json all = toJson(full);
  EXPECT_EQ(all.at("payload")[255].asInt(), 255);
  EXPECT_EQ(all.at("freq_hz").asInt(), 0xFFFFFFFFLL);
  EXPECT_EQ(all.at("size").asInt(), 65535);
  EXPECT_TRUE(std::isnan(all.at("rssi").asFloat()));
}

}  // namespace
// toJson returns a Json whose object maker is an RxRecordMaker holding the record. Its member(key)
// must equal the built object's member, and an unknown key raises KeyError.
TEST(DriverRxPacketJson, WaitsAsTheRecordAndReadsTheSameEitherWay) {
  const DriverRxPacket rec = recordFromBytes();
  const Json waiting = toJson(rec);
  const auto* maker = dynamic_cast<const RxRecordMaker*>(waiting.objectMaker());
  ASSERT_NE(maker, nullptr);
  EXPECT_EQ(maker->record().count_us, rec.count_us);
  EXPECT_EQ(std::memcmp(maker->record().payload, rec.payload, sizeof rec.payload), 0);

  // Every member on its own is the member of the whole object.
  const Json whole = toJson(rec);
  for (const auto& [key, value] : whole.members()) EXPECT_TRUE(maker->member(key) == value) << key;
  EXPECT_THROW(maker->member("freq"), KeyError);
  EXPECT_NE(waiting.objectMaker(), nullptr);  // asking for members made nothing

  // Its text and its copies are those of the object it stands for.
  const Json copy = waiting;
  EXPECT_EQ(copy.toCompact(), whole.toCompact());
  // The printed text parses back to an object equal to a direct conversion.
  EXPECT_EQ(Json::parse(waiting.toCompact()), whole);
  EXPECT_EQ(whole.at("payload").size(), 256u);
}

}  // namespace velmarond
