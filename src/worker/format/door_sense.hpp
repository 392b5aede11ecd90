// Decoders of the two device families the gateway knows: the door sensor
// (a bare, scrambled 6-byte radio payload) and the climate sensor (a LoRaWAN
// device whose FRMPayload holds fixed-offset fields).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "json/json.hpp"
#include "lorawan/lorawan_packet.hpp"

namespace velmarond {

struct DoorSense {
  uint16_t deviceId = 0;
  uint8_t state = 0;  // 0 to 63
  double vcc = 0;     // supply voltage
  uint8_t version = 0;
};

// The descrambling keys of the door sensor, one per spreading factor 7 to 12.
extern const std::array<std::array<uint8_t, 6>, 6> doorSenseKeys;

// A reading when the payload is exactly 6 bytes and sf is 7 to 12.
std::optional<DoorSense> parseDoorSense(int sf, std::span<const uint8_t> payload);

// "deviceId", "state", "vcc", "version", in this order.
Json toJson(const DoorSense& d);

// The float text of log lines ("%.16g", with ".0" for whole numbers; "inf").
std::string floatText(double f);

struct ClimateReading {
  Json content;         // "deviceType", "devAddr", "fPort" and the readings
  std::string logText;  // " temperature2=... pressure=..." and so on
};

// Decodes the already decrypted FRMPayload of a climate sensor's uplink;
// groups the payload is too short for are left out.
ClimateReading parseClimateSensor(const MacPayload& macPayload);

}  // namespace velmarond
