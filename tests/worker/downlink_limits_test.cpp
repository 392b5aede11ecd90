/*
 * Tests txLimitsOf, which reads a radio configuration document and a region into transmit limits,
 * and downlinkRefusal, which returns an empty string when a downlink is allowed or the reason it
 * is refused otherwise. The cases cover band edges per region, the frequency range of the radio 0
 * front end, whether radio 0 may transmit, and the power ceiling from the highest gain table
 * entry.
 */
#include "worker/downlink_limits.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmarond {
namespace {

// Builds an SX1301_conf document with the given radio_0 and an empty radio_1. lut is appended as
// is, so it must begin with a comma when not empty.
Json radioDoc(const std::string& radio0, const std::string& lut) {
  return Json::parse(R"({"SX1301_conf": {"radio_0": )" + radio0 + R"(, "radio_1": {})" + lut + "}}");
}

const char* const kSx1257Tx = R"({"enable": true, "type": "SX1257", "freq": 867500000, "tx_enable": true})";
const char* const kSx1257Cn779 = R"({"enable": true, "type": "SX1257", "freq": 779500000, "tx_enable": true})";
const char* const kSx1255Tx = R"({"enable": true, "type": "SX1255", "freq": 486000000, "tx_enable": true})";

TEST(DownlinkLimits, BandFrontEndAndGainTable) {
  struct Case {
    Region region;
    const char* radio0;
    const char* lut;
    int64_t freq;
    int64_t power;
    const char* refusal;
  } cases[] = {
      {Region::EU_863_870, kSx1257Tx, R"(, "tx_lut_0": {"rf_power": 14})", 869525000, 14, ""},
      {Region::EU_863_870, kSx1257Tx, "", 868100000, 14, ""},
      {Region::EU_863_870, kSx1257Tx, "", 862999999, 14,
       "Frequency 862999999 Hz is outside the EU_863_870 band (863000000-870000000 Hz)"},
      {Region::EU_433, kSx1257Tx, "", 433175000, 10,
       "Frequency 433175000 Hz is outside what radio 0 (SX1257) can transmit (779000000-1020000000 Hz)"},
      // An SX1257 serves the CN_779_787 band from its lowest channel up.
      {Region::CN_779_787, kSx1257Cn779, "", 779500000, 10, ""},
      {Region::CN_779_787, kSx1257Cn779, "", 786500000, 10, ""},
      {Region::CN_779_787, kSx1257Cn779, "", 778999999, 10,
       "Frequency 778999999 Hz is outside the CN_779_787 band (779000000-787000000 Hz)"},
      {Region::EU_433, kSx1255Tx, "", 434665000, 10, ""},
      {Region::EU_433, kSx1255Tx, "", 434665001, 10,
       "Frequency 434665001 Hz is outside the EU_433 band (433175000-434665000 Hz)"},
      {Region::CN_470_510, kSx1255Tx, "", 505300000, 17, ""},
      {Region::KR_920_923, kSx1257Tx, "", 923300000, 14, ""},
      {Region::KR_920_923, kSx1257Tx, "", 920800000, 14,
       "Frequency 920800000 Hz is outside the KR_920_923 band (920900000-923300000 Hz)"},
      {Region::US_902_928, R"({"enable": true, "type": "SX1257", "freq": 923300000})", "", 923300000, 20,
       "Radio 0, which sends every downlink, is not enabled to transmit"},
      {Region::US_902_928, R"({"enable": false, "type": "SX1257", "tx_enable": true})", "", 923300000, 20,
       "Radio 0, which sends every downlink, is not enabled to transmit"},
      // The highest entry counts, wherever it stands; an entry that is not
      // an object adds power 0.
      {Region::AU_915_928, kSx1257Tx, R"(, "tx_lut_3": {"rf_power": 27}, "tx_lut_7": {"rf_power": 3})", 923300000,
       27, ""},
      {Region::AU_915_928, kSx1257Tx, R"(, "tx_lut_3": {"rf_power": 27}, "tx_lut_7": {"rf_power": 3})", 923300000,
       28, "Power 28 dBm is above the gain table's highest entry (27 dBm)"},
      {Region::AU_915_928, kSx1257Tx, R"(, "tx_lut_0": {"rf_power": -6}, "tx_lut_1": 5)", 923300000, 1,
       "Power 1 dBm is above the gain table's highest entry (0 dBm)"},
  };
  // An empty refusal means the downlink is allowed. The cases without any tx_lut entry allow their
  // power, so power is checked only against a table that is present.
  for (const Case& c : cases) {
    const TxLimits limits = txLimitsOf(radioDoc(c.radio0, c.lut), c.region);
    // The failure message repeats the whole case, so the failing row can be found among the table.
    EXPECT_EQ(downlinkRefusal(limits, c.freq, c.power), c.refusal)
        << toString(c.region) << " " << c.radio0 << c.lut << " " << c.freq << " Hz " << c.power << " dBm";
  }
}

// With no SX1301_conf section, radio 0 is treated as unable to transmit, so every downlink is
// refused.
TEST(DownlinkLimits, ADocumentWithoutARadioSectionTransmitsNothing) {
  EXPECT_EQ(downlinkRefusal(txLimitsOf(Json::object(), Region::AS_923_925), 923200000, 14),
            "Radio 0, which sends every downlink, is not enabled to transmit");
}

}  // namespace
}  // namespace velmarond
