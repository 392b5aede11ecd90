/*
 * Checks the door-sense decoder against payloads built by the shared helpers: fields packs a
 * device id, a voltage field and a state into a word, scramble turns that, a version and a mask
 * byte into six bytes for a spreading factor, and parseDoorSense must give them back. It also
 * checks the climate-sensor decoder, which adds JSON members and log text group by group as far as
 * an uplink's payload reaches.
 */
#include "worker/format/door_sense.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "lorawan/lorawan_utils.hpp"
#include "worker/worker_test_helpers.hpp"

namespace velmarond {
namespace {

std::vector<uint8_t> scramble(int sf, uint32_t x, uint8_t version, uint8_t m) {
  return testing::scrambleDoorSense(sf, x, version, m);
}
uint32_t fields(uint16_t id, uint32_t vccField, uint32_t state) { return testing::doorSenseFields(id, vccField, state); }

TEST(DoorSense, DecodesAtEverySpreadingFactor) {
  // Each spreading factor from 7 to 12 is tried with mask 0 and with mask 0xA5, so both the
  // per-factor key and the mask byte are used.
  for (int sf = 7; sf <= 12; ++sf) {
    for (uint8_t m : {uint8_t{0}, uint8_t{0xA5}}) {
      auto p = scramble(sf, fields(0xBEEF, 330, 45), 3, m);
      auto d = parseDoorSense(sf, p);
      ASSERT_TRUE(d) << sf;
      EXPECT_EQ(d->deviceId, 0xBEEF);
      EXPECT_EQ(d->state, 45);
      // The voltage is 1095.68 divided by the field, so 330 gives 3.320242424242424, and the JSON
      // writes 0xBEEF as 48879.
      EXPECT_DOUBLE_EQ(d->vcc, 3.320242424242424);
      EXPECT_EQ(d->version, 3);
      EXPECT_EQ(toJson(*d).toCompact(), R"({"deviceId":48879,"state":45,"vcc":3.320242424242424,"version":3})");
    }
  }
}

TEST(DoorSense, MaskZeroIsThePlainXorOfTheWords) {
  const auto& k = doorSenseKeys[2];  // SF9
  // Bytes 0 and 1 give the id low byte first, 0x1234. Bytes 2 and 3 give 0x014A, which must read
  // as voltage field 330 with state 0. Byte 4 gives version 7, and byte 5 is left as the key byte
  // itself.
  std::vector<uint8_t> p = {uint8_t(k[0] ^ 0x34), uint8_t(k[1] ^ 0x12), uint8_t(k[2] ^ 0x4A), uint8_t(k[3] ^ 0x01),
                            uint8_t(k[4] ^ 7), k[5]};
  auto d = parseDoorSense(9, p);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->deviceId, 0x1234);
  EXPECT_DOUBLE_EQ(d->vcc, 1095.68 / 0x14A);
  EXPECT_EQ(d->state, 0);
  EXPECT_EQ(d->version, 7);
}

TEST(DoorSense, ZeroVoltageFieldGivesInfinity) {
  auto d = parseDoorSense(12, scramble(12, fields(1, 0, 63), 0, 9));
  ASSERT_TRUE(d);
  EXPECT_TRUE(std::isinf(d->vcc) && d->vcc > 0);
  EXPECT_EQ(d->state, 63);
}

TEST(DoorSense, NoReadingForOtherLengthsOrRates) {
  std::vector<uint8_t> six(6, 0x11), five(5, 0x11), seven(7, 0x11);
  EXPECT_FALSE(parseDoorSense(7, five));
  EXPECT_FALSE(parseDoorSense(7, seven));
  // Factors 6 and 13 have no key, and -1, -2 and -3 are what sf returns for rates it cannot map,
  // so none of them yields a reading.
  for (int sf : {6, 13, -1, -2, -3}) EXPECT_FALSE(parseDoorSense(sf, six)) << sf;
}

// The pressure float is copied into bytes 2 to 5 in the host's byte order, and resize then cuts
// the 11-byte template to n bytes.
std::vector<uint8_t> climatePayload(size_t n) {
  std::vector<uint8_t> p = {0x0B, 0x73, 0, 0, 0, 0, 0x6A, 0x66, 0x2C, 0x01, 0xFF};
  float pressure = 1013.2f;
  std::memcpy(p.data() + 2, &pressure, 4);
  p.resize(n);
  return p;
}

MacPayload uplink(const char* devAddr, std::optional<uint8_t> fPort, Bytes frmPayload) {
  MacPayload mp;
  mp.mhdr = 0x40;
  mp.fHdr.devAddr = parseHexByteArray<4>(devAddr);
  mp.fPort = fPort;
  mp.frmPayload = std::move(frmPayload);
  return mp;
}

TEST(ClimateSensor, AddsGroupsAsFarAsThePayloadReaches) {
  struct Case {
    size_t n;
    const char* json;
    const char* log;
  };
  const char* head = R"({"deviceType":"climate_sensor","devAddr":"01020304","fPort":2)";
  // Groups appear at 6, 8 and 11 bytes. Seven bytes give the same result as six, so a partly
  // present group is left out whole.
  for (const auto& c : {
           Case{0, "}", ""},
           Case{5, "}", ""},
           Case{6, R"(,"temperature2":21.36,"pressure":1013.200012207031})",
                " temperature2=21.36 pressure=1013.200012207031"},
           Case{7, R"(,"temperature2":21.36,"pressure":1013.200012207031})",
                " temperature2=21.36 pressure=1013.200012207031"},
           Case{8, R"(,"temperature2":21.36,"pressure":1013.200012207031,"temperature1":23.44765258789062})",
                " temperature2=21.36 pressure=1013.200012207031 temperature1=23.44765258789062"},
           Case{11,
                R"(,"temperature2":21.36,"pressure":1013.200012207031,"temperature1":23.44765258789062,"vcc":300})",
                " temperature2=21.36 pressure=1013.200012207031 temperature1=23.44765258789062 vcc=300"},
       }) {
    auto r = parseClimateSensor(uplink("01020304", 2, climatePayload(c.n)));
    EXPECT_EQ(r.logText, c.log) << c.n;
    EXPECT_EQ(r.content.toCompact(), std::string(head) + c.json) << c.n;
    if (c.n >= 6) {
      // The member holds the float widened to double, which is why its text is 1013.200012207031
      // rather than 1013.2.
      EXPECT_EQ(r.content.at("pressure").asFloat(), static_cast<double>(1013.2f));
    }
  }
}

TEST(ClimateSensor, NoFPortMemberWithoutAPort) {
  auto r = parseClimateSensor(uplink("AABBCCDD", std::nullopt, {}));
  EXPECT_EQ(r.content.toCompact(), R"({"deviceType":"climate_sensor","devAddr":"AABBCCDD"})");
  EXPECT_EQ(r.logText, "");
}

}  // namespace
}  // namespace velmarond
