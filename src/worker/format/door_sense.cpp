/*
 * Descrambles the door sensor's 6-byte payload with the key row of its spreading factor and
 * renders the reading as JSON. It also decodes a climate sensor's FRMPayload into JSON members and
 * log text.
 */
#include "worker/format/door_sense.hpp"

#include <cstring>

#include "lorawan/lorawan_utils.hpp"

namespace velmarond {

const std::array<std::array<uint8_t, 6>, 6> doorSenseKeys = {{
    {0x3A, 0x9C, 0x51, 0xE7, 0x2D, 0x84},  // SF7
    {0xB6, 0x0F, 0x7D, 0x19, 0xC2, 0x5B},  // SF8
    {0x64, 0xD1, 0x28, 0xAE, 0x97, 0x3F},  // SF9
    {0xF0, 0x43, 0xBA, 0x6C, 0x05, 0xE9},  // SF10
    {0x1D, 0x7A, 0xE4, 0x82, 0x5F, 0xC6},  // SF11
    {0x8B, 0x26, 0x9F, 0x33, 0xDA, 0x70},  // SF12
}};

std::optional<DoorSense> parseDoorSense(int sf, std::span<const uint8_t> p) {
  if (p.size() != 6 || sf < 7 || sf > 12) return std::nullopt;
  // SF7 picks row 0 and SF12 picks row 5.
  const auto& k = doorSenseKeys[static_cast<size_t>(sf - 7)];
  auto word = [](const uint8_t* b) {
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  };
  // Byte 5, once unscrambled, masks the other bytes. Multiplying by 0x01010101 repeats it in each
  // byte of the first word, and byte 4 gets it too.
  const uint8_t m = p[5] ^ k[5];
  const uint32_t x = word(p.data()) ^ word(k.data()) ^ (uint32_t(m) * 0x01010101u);
  DoorSense d;
  d.deviceId = static_cast<uint16_t>(x & 0xFFFF);
  // Bits 26 to 31 give the state, so 0 to 63. Bits 16 to 25 are the 10-bit divisor of vcc: 512
  // gives 2.14, and 0 gives an infinite vcc.
  d.state = static_cast<uint8_t>(x >> 26);
  d.vcc = 1095.68 / static_cast<double>((x >> 16) & 0x3FF);
  d.version = static_cast<uint8_t>(p[4] ^ k[4] ^ m);
  return d;
}

Json toJson(const DoorSense& d) {
  return Json::object({{"deviceId", Json(unsigned{d.deviceId})},
                       {"state", Json(unsigned{d.state})},
                       {"vcc", Json(d.vcc)},
                       {"version", Json(unsigned{d.version})}});
}

std::string floatText(double f) {
  std::string s;
  appendFloatText(s, f);
  return s;
}

ClimateReading parseClimateSensor(const MacPayload& macPayload) {
  ClimateReading r;
  r.content = Json::object({{"deviceType", "climate_sensor"}, {"devAddr", toHex(macPayload.fHdr.devAddr)}});
  if (macPayload.fPort) r.content.set("fPort", Json(unsigned{*macPayload.fPort}));
  const Bytes& p = macPayload.frmPayload;
  const size_t n = p.size();
  // The groups need 6, 8 and 10 bytes, and each includes the ones before it. Bytes past the tenth
  // are ignored.
  if (n >= 6) {
    // A little-endian 16-bit value: raw 29815 gives (29815 - 27315) / 100 = 25.0.
    double t2 = (double(p[0]) + 256.0 * double(p[1]) - 27315.0) / 100.0;
    uint32_t bits = uint32_t(p[2]) | uint32_t(p[3]) << 8 | uint32_t(p[4]) << 16 | uint32_t(p[5]) << 24;
    float pressure32;
    // Bytes 2 to 5 are the bits of a float, copied rather than cast.
    std::memcpy(&pressure32, &bits, sizeof pressure32);
    double pressure = static_cast<double>(pressure32);
    r.content.set("temperature2", Json(t2));
    r.content.set("pressure", Json(pressure));
    r.logText += " temperature2=" + floatText(t2) + " pressure=" + floatText(pressure);
  }
  if (n >= 8) {
    // Raw 32768 gives 87.86 - 46.85 = 41.01.
    double t1 = (double(p[6]) + 256.0 * double(p[7])) * 175.72 / 65536.0 - 46.85;
    r.content.set("temperature1", Json(t1));
    r.logText += " temperature1=" + floatText(t1);
  }
  if (n >= 10) {
    int vcc = p[8] + 256 * p[9];
    r.content.set("vcc", Json(vcc));
    r.logText += " vcc=" + std::to_string(vcc);
  }
  return r;
}

}  // namespace velmarond
