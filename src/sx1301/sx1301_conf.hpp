// The radio configuration: the "SX1301_conf" section of the configuration
// document decoded into the library's records, and handed to the library.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "errors.hpp"
#include "json/json.hpp"
#include "sx1301/sx1301_hal.hpp"

namespace velmarond {

class Sx1301ConfError : public CatchableError {
 public:
  using CatchableError::CatchableError;
};

// Everything starts zeroed (padding included): front ends and channels
// disabled, empty gain table; decoding sets only what the section gives.
struct Sx1301Conf {
  DriverBoardConf board{};
  std::array<DriverRfConf, 2> rf{};
  // 0-7 multi-SF LoRa channels, 8 the LoRa standard channel, 9 FSK.
  std::array<DriverIfConf, 10> ifs{};
  DriverTxGainLut txLut{};
  // Listen-before-talk: no member of the section sets it.
  std::optional<DriverLbtConf> lbt;
};

// The frequencies a front end can tune, receiving around its centre or
// transmitting, in Hz (both ends included).
struct TuningRange {
  uint32_t lowHz = 0;
  uint32_t highHz = 0;
  bool contains(int64_t hz) const { return hz >= lowHz && hz <= highHz; }
};

// The range of the front-end type named as the section names it: "SX1255"
// 400-510 MHz, "SX1257" 779-1020 MHz; none for any other name.
std::optional<TuningRange> tuningRange(std::string_view type);

// Decodes the section (nullptr when absent), logging one line per setting
// group. Fails with Sx1301ConfError, KeyError (a missing "radio_0" or
// "radio_1", or a section that is not an object) or RangeError.
Sx1301Conf parseSx1301Conf(const Json* section);

// Hands the configuration to the library: board, listen-before-talk (when
// present), both front ends, the ten IF channels, the gain table. Stops at
// the first refusal with Sx1301ConfError.
void apply(const Sx1301Conf& conf);

}  // namespace velmarond
