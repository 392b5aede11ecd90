/*
 * Reads the transmit limits of radio 0 and the gain table out of "SX1301_conf" and checks a
 * downlink against them. The checks run in a fixed order: band, radio 0 enabled, radio 0 tuning
 * range, then power. Only the first check that fails gives the sentence.
 */
#include "worker/downlink_limits.hpp"

#include <algorithm>

namespace velmarond {

namespace {

std::string rangeText(uint32_t lowHz, uint32_t highHz) {
  return "(" + std::to_string(lowHz) + "-" + std::to_string(highHz) + " Hz)";
}

}  // namespace

TxLimits txLimitsOf(const Json& document, Region region) {
  TxLimits limits;
  limits.region = region;
  const Json* radio = document.find("SX1301_conf");
  // A missing or non-object "SX1301_conf" keeps frontEndTransmits false, so every downlink inside
  // the band is then refused for radio 0.
  if (radio == nullptr || !radio->isObject()) return limits;
  if (const Json* frontEnd = radio->find("radio_0"); frontEnd != nullptr && frontEnd->isObject()) {
    limits.frontEndType = getStr(frontEnd->find("type"));
    limits.frontEndTransmits = getBool(frontEnd->find("enable")) && getBool(frontEnd->find("tx_enable"));
  }
  // Looks up "tx_lut_0" to "tx_lut_15"; gaps are skipped.
  for (int i = 0; i < 16; i++) {
    const Json* entry = radio->find("tx_lut_" + std::to_string(i));
    if (entry == nullptr) continue;
    // An entry that is not an object counts with the defaults, power 0.
    const int64_t power = entry->isObject() ? getBiggestInt(entry->find("rf_power")) : 0;
    // value_or seeds the maximum with the first entry found, so the table's powers 14, 27, 20 give
    // 27, and no entry leaves it empty.
    limits.topPowerDbm = std::max(limits.topPowerDbm.value_or(power), power);
  }
  return limits;
}

std::string downlinkRefusal(const TxLimits& limits, int64_t freqHz, int64_t powerDbm) {
  const Band band = bandOf(limits.region);
  if (!band.contains(freqHz))
    return "Frequency " + std::to_string(freqHz) + " Hz is outside the " + std::string(toString(limits.region)) +
           " band " + rangeText(band.lowHz, band.highHz);
  if (!limits.frontEndTransmits) return "Radio 0, which sends every downlink, is not enabled to transmit";
  // A type with no known tuning range skips this check.
  if (const std::optional<TuningRange> reach = tuningRange(limits.frontEndType); reach && !reach->contains(freqHz))
    return "Frequency " + std::to_string(freqHz) + " Hz is outside what radio 0 (" + limits.frontEndType +
           ") can transmit " + rangeText(reach->lowHz, reach->highHz);
  // Without a gain table the power is not bounded.
  if (limits.topPowerDbm && powerDbm > *limits.topPowerDbm)
    return "Power " + std::to_string(powerDbm) + " dBm is above the gain table's highest entry (" +
           std::to_string(*limits.topPowerDbm) + " dBm)";
  return {};
}

}  // namespace velmarond
