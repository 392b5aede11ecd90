/*
 * Tests parseSx1301Conf, which decodes a JSON section into an Sx1301Conf and logs INFO lines to
 * stdout for the board, the radios and the channels, and apply, which hands that conf to the
 * loragw entry points in a fixed order. The parse helper captures stdout around each decode so the
 * log lines can be compared, and it still collects them when the decode throws. parseError turns
 * an expected exception into its message. The apply tests replace loragw's function pointers with
 * FakeLibrary, which records each call's name and raw record bytes and refuses one named call, and
 * ApplyTest restores the saved table after each test.
 */
#include "sx1301/sx1301_conf.hpp"

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmarond {
namespace {

// getline stops at the end of input, so a trailing newline adds no empty last entry.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Decodes text as the section; the log lines it wrote go to *lines.
Sx1301Conf parse(const std::string& text, std::vector<std::string>* lines = nullptr) {
  // Json::parse runs before the capture starts, so malformed text throws without leaving stdout
  // captured.
  Json section = Json::parse(text);
  ::testing::internal::CaptureStdout();
  // Both paths end the capture, because every CaptureStdout must be matched by one
  // GetCapturedStdout, and a skipped one would keep capturing later output.
  try {
    Sx1301Conf conf = parseSx1301Conf(&section);
    std::string out = ::testing::internal::GetCapturedStdout();
    if (lines) *lines = splitLines(out);
    return conf;
  } catch (...) {
    std::string out = ::testing::internal::GetCapturedStdout();
    if (lines) *lines = splitLines(out);
    throw;
  }
}

// E is the exception type the test expects; any other type passes through and fails the test, and
// a decode that succeeds returns "no error" so that EXPECT_NE shows something was thrown.
template <class E>
std::string parseError(const std::string& text, std::vector<std::string>* lines = nullptr) {
  try {
    parse(text, lines);
  } catch (const E& e) {
    return e.what();
  }
  return "no error";
}

// Checks raw storage byte by byte, so padding between members must be zero as well.
bool allZero(const void* p, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; i++)
    if (b[i]) return false;
  return true;
}

// radio_0 is disabled explicitly and radio_1 has no members; both decode as disabled, and no
// channel or LUT key is present.
const char* kMinimal = R"({"radio_0": {"enable": false}, "radio_1": {}})";

TEST(ParseSx1301Conf, MinimalSection) {
  std::vector<std::string> lines;
  Sx1301Conf conf = parse(kMinimal, &lines);
  std::vector<std::string> want = {"INFO: lorawan_public false, clksrc 1", "INFO: radio 0 disabled",
                                   "INFO: radio 1 disabled"};
  // Each of the eight multi-SF channels logs a line when absent, while an absent FSK channel or TX
  // LUT logs nothing, so the standard channel's line comes last.
  for (int i = 0; i < 8; i++) want.push_back("INFO: no configuration for LoRa multi-SF channel " + std::to_string(i));
  want.push_back("INFO: no configuration for LoRa standard channel");
  EXPECT_EQ(lines, want);
  EXPECT_FALSE(conf.board.lorawan_public);
  // clksrc defaults to 1 when missing.
  EXPECT_EQ(conf.board.clksrc, 1);
  EXPECT_TRUE(allZero(conf.rf.data(), sizeof conf.rf));
  EXPECT_TRUE(allZero(conf.ifs.data(), sizeof conf.ifs));
  EXPECT_TRUE(allZero(&conf.txLut, sizeof conf.txLut));
  EXPECT_FALSE(conf.lbt.has_value());
}

TEST(ParseSx1301Conf, FullSection) {
  std::vector<std::string> lines;
  // Unknown keys such as BCM_PIN and unknown are ignored. A channel or LUT value that is not an
  // object (chan_multiSF_2: 7, tx_lut_5: 3) counts as present but disabled or all zero.
  Sx1301Conf conf = parse(R"({
    "lorawan_public": true, "clksrc": 257, "BCM_PIN": 22, "unknown": [1],
    "radio_0": {"enable": true, "type": "SX1257", "freq": 923600000, "rssi_offset": -166,
                "tx_enable": true, "tx_notch_freq": 129000},
    "radio_1": {"enable": true, "type": "SX1255", "freq": 433000000, "rssi_offset": -165.1,
                "tx_enable": false, "tx_notch_freq": 129000},
    "chan_multiSF_0": {"enable": true, "radio": 257, "if": -400000},
    "chan_multiSF_1": {"enable": false, "radio": 1, "if": 200000},
    "chan_multiSF_2": 7,
    "chan_Lora_std": {"enable": true, "radio": 1, "if": -200000, "bandwidth": 250000, "spread_factor": 7},
    "chan_FSK": {"enable": true, "radio": 1, "if": 300000, "bandwidth": 125000, "datarate": 50000},
    "tx_lut_0": {"pa_gain": 1, "mix_gain": 8, "rf_power": -6, "dig_gain": 3, "dac_gain": 259},
    "tx_lut_5": 3,
    "tx_lut_15": {"rf_power": 27}
  })",
                          &lines);
  // clksrc 257 is logged as 1, its low 8 bits. rssi_offset is kept as a float, so -165.1 logs as
  // -165.1000061035156. Radio 1's tx_notch_freq logs as 0 although 129000 was given.
  std::vector<std::string> want = {
      "INFO: lorawan_public true, clksrc 1",
      "INFO: radio 0 enabled (type SX1257, center frequency 923600000, RSSI offset -166.0, tx enabled true, "
      "tx_notch_freq 129000",
      "INFO: radio 1 enabled (type SX1255, center frequency 433000000, RSSI offset -165.1000061035156, "
      "tx enabled false, tx_notch_freq 0",
      "INFO: LoRa multi-SF channel 0 enabled, radio 1 selected, IF -400000 Hz, 125 kHz bandwidth, SF 7 to 12",
      "INFO: LoRa multi-SF channel 1 disabled",
      "INFO: LoRa multi-SF channel 2 disabled",
      "INFO: no configuration for LoRa multi-SF channel 3",
      "INFO: no configuration for LoRa multi-SF channel 4",
      "INFO: no configuration for LoRa multi-SF channel 5",
      "INFO: no configuration for LoRa multi-SF channel 6",
      "INFO: no configuration for LoRa multi-SF channel 7",
      "INFO: LoRa standard channel enabled, radio 1 selected, IF -200000 Hz, 250000 Hz bandwidth, SF 7",
      "INFO: FSK channel enabled, radio 1 selected, IF 300000 Hz, 125000 Hz bandwidth, 50000 bps datarate",
      "INFO: TX LUT[0] dig_gain=3 pa_gain=1 dac_gain=3 mix_gain=8 rf_power=-6",
      "INFO: TX LUT[1] dig_gain=0 pa_gain=0 dac_gain=0 mix_gain=0 rf_power=0",
      "INFO: TX LUT[2] dig_gain=0 pa_gain=0 dac_gain=0 mix_gain=0 rf_power=27",
  };
  EXPECT_EQ(lines, want);

  EXPECT_TRUE(conf.board.lorawan_public);
  EXPECT_EQ(conf.board.clksrc, 1);
  EXPECT_TRUE(conf.rf[0].enable);
  // SX1257 decodes to type 2 and SX1255 to type 1.
  EXPECT_EQ(conf.rf[0].type, 2u);
  EXPECT_EQ(conf.rf[0].freq_hz, 923600000u);
  EXPECT_EQ(conf.rf[0].rssi_offset, -166.0f);
  EXPECT_TRUE(conf.rf[0].tx_enable);
  EXPECT_EQ(conf.rf[0].tx_notch_freq, 129000u);
  EXPECT_EQ(conf.rf[1].type, 1u);
  EXPECT_EQ(conf.rf[1].tx_notch_freq, 0u);

  EXPECT_TRUE(conf.ifs[0].enable);
  // radio 257 keeps its low 8 bits, 1.
  EXPECT_EQ(conf.ifs[0].rf_chain, 1);
  EXPECT_EQ(conf.ifs[0].freq_hz, -400000);
  // A multi-SF channel's record leaves bandwidth and datarate at 0, although its log line reports
  // 125 kHz and SF 7 to 12.
  EXPECT_EQ(conf.ifs[0].bandwidth, 0);
  EXPECT_EQ(conf.ifs[0].datarate, 0u);
  // A disabled channel keeps nothing but its flag.
  EXPECT_TRUE(allZero(&conf.ifs[1], sizeof conf.ifs[1]));
  EXPECT_TRUE(allZero(&conf.ifs[2], sizeof conf.ifs[2]));
  // Index 8 is the LoRa standard channel and index 9 the FSK channel. Here 250000 Hz maps to code
  // 2 and SF 7 to 0x02.
  EXPECT_EQ(conf.ifs[8].bandwidth, 2);
  EXPECT_EQ(conf.ifs[8].datarate, 0x02u);
  EXPECT_EQ(conf.ifs[8].freq_hz, -200000);
  EXPECT_EQ(conf.ifs[9].bandwidth, 3);
  EXPECT_EQ(conf.ifs[9].datarate, 50000u);

  // The keys tx_lut_0, tx_lut_5 and tx_lut_15 fill lut[0], lut[1] and lut[2] rather than their own
  // indices, and size counts the three.
  EXPECT_EQ(conf.txLut.size, 3);
  EXPECT_EQ(conf.txLut.lut[0].dac_gain, 3);  // low 8 bits of 259
  EXPECT_EQ(conf.txLut.lut[0].rf_power, -6);
  EXPECT_EQ(conf.txLut.lut[2].rf_power, 27);
  // The 13 entries after the three filled ones, 5 bytes each, stay zero.
  EXPECT_TRUE(allZero(&conf.txLut.lut[3], 5 * 13));
}

// 3000000000 is refused although it fits in unsigned 32 bits, and 4294967297 is refused outright;
// both raise RangeError instead of being cut down the way clksrc 257 is.
TEST(ParseSx1301Conf, IntegersBeyond32BitsAreRangeErrors) {
  EXPECT_NE(parseError<RangeError>(R"({"radio_0": {"enable": true, "type": "SX1257", "freq": 3000000000},
                                       "radio_1": {}})"),
            "no error");
  EXPECT_NE(parseError<RangeError>(R"({"clksrc": 4294967297, "radio_0": {}, "radio_1": {}})"), "no error");
}

TEST(ParseSx1301Conf, RadioTypeIsMatchedExactly) {
  std::vector<std::string> lines;
  // Type matching is case-sensitive. The error comes before any radio line is logged, so only the
  // board line was printed.
  EXPECT_EQ(parseError<Sx1301ConfError>(
                R"({"radio_0": {"enable": true, "type": "sx1257", "freq": 1}, "radio_1": {}})", &lines),
            "invalid radio type: sx1257 (should be SX1255 or SX1257)");
  EXPECT_EQ(lines, (std::vector<std::string>{"INFO: lorawan_public false, clksrc 1"}));
  // An enabled radio with no type reports an empty type in the message.
  EXPECT_EQ(parseError<Sx1301ConfError>(R"({"radio_0": {}, "radio_1": {"enable": true}})"),
            "invalid radio type:  (should be SX1255 or SX1257)");
  // A disabled front end's other members are not read.
  Sx1301Conf conf = parse(R"({"radio_0": {"enable": false, "type": "RFM95", "freq": 1e99}, "radio_1": 5})");
  EXPECT_EQ(conf.rf[0].type, 0u);
}

TEST(ParseSx1301Conf, MissingOrMalformedSection) {
  ::testing::internal::CaptureStdout();
  try {
    // A null section pointer throws Sx1301ConfError before anything is logged.
    parseSx1301Conf(nullptr);
    ADD_FAILURE() << "no error";
  } catch (const Sx1301ConfError& e) {
    EXPECT_STREQ(e.what(), "ERROR: field SX1301_conf is requried");
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  std::vector<std::string> lines;
  // A JSON null or array section still logs the default board line, then fails on the required
  // radio_0 key.
  EXPECT_EQ(parseError<KeyError>("null", &lines), "key not found: radio_0");
  EXPECT_EQ(lines, (std::vector<std::string>{"INFO: lorawan_public false, clksrc 1"}));
  EXPECT_EQ(parseError<KeyError>("[1, 2]"), "key not found: radio_0");
  // radio_1 is required as well.
  EXPECT_EQ(parseError<KeyError>(R"({"radio_0": {}})"), "key not found: radio_1");
}

TEST(ParseSx1301Conf, LoraStandardChannelCodes) {
  struct Case {
    int bandwidth, sf;
    uint8_t bwCode;
    uint32_t sfCode;
  } cases[] = {{125000, 12, 3, 0x40}, {500000, 10, 1, 0x10}, {250000, 9, 2, 0x08}, {125001, 6, 0, 0}, {0, 13, 0, 0}};
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    Sx1301Conf conf = parse(R"({"radio_0": {}, "radio_1": {}, "chan_Lora_std": {"enable": true, "bandwidth": )" +
                                std::to_string(c.bandwidth) + R"(, "spread_factor": )" + std::to_string(c.sf) + "}}",
                            &lines);
    EXPECT_EQ(conf.ifs[8].bandwidth, c.bwCode) << c.bandwidth;
    EXPECT_EQ(conf.ifs[8].datarate, c.sfCode) << c.sf;
    // With no radio or if member given, the channel logs radio 0 and IF 0 Hz.
    EXPECT_EQ(lines.back(), "INFO: LoRa standard channel enabled, radio 0 selected, IF 0 Hz, " +
                                std::to_string(c.bandwidth) + " Hz bandwidth, SF " + std::to_string(c.sf));
  }
}

TEST(ParseSx1301Conf, FskBandwidthCodes) {
  struct Case {
    const char* member;
    uint8_t code;
    const char* shown;
  } cases[] = {
      {"", 7, "0"},          {R"("bandwidth": 7800,)", 7, "7800"},     {R"("bandwidth": 7801,)", 6, "7801"},
      {R"("bandwidth": 15600,)", 6, "15600"},  {R"("bandwidth": 31200,)", 5, "31200"},
      {R"("bandwidth": 62500,)", 4, "62500"},  {R"("bandwidth": 125000,)", 3, "125000"},
      {R"("bandwidth": 250000,)", 2, "250000"}, {R"("bandwidth": 500000,)", 1, "500000"},
      {R"("bandwidth": 500001,)", 0, "500001"}, {R"("bandwidth": -1,)", 0, "4294967295"},
  };
  // Each code covers values up to its threshold: 7801 falls to 6 along with 15600, and a missing
  // bandwidth, logged as 0, gets 7. The bandwidth is read unsigned, so -1 shows as 4294967295 and
  // gets code 0.
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    Sx1301Conf conf = parse(std::string(R"({"radio_0": {}, "radio_1": {}, "chan_FSK": {)") + c.member +
                                R"( "enable": true, "datarate": 50000}})",
                            &lines);
    EXPECT_EQ(conf.ifs[9].bandwidth, c.code) << c.member;
    EXPECT_EQ(lines.back(), std::string("INFO: FSK channel enabled, radio 0 selected, IF 0 Hz, ") + c.shown +
                                " Hz bandwidth, 50000 bps datarate");
  }
  std::vector<std::string> lines;
  // A disabled FSK channel logs one line, whereas an absent one logs nothing.
  parse(R"({"radio_0": {}, "radio_1": {}, "chan_FSK": {"enable": false}})", &lines);
  EXPECT_EQ(lines.back(), "INFO: FSK channel disabled");
}

TEST(ParseSx1301Conf, GainPowerMustFitEightBits) {
  // rf_power must fit a signed 8-bit value: 128 is a RangeError and -128 is kept. dac_gain 259, by
  // contrast, was cut to its low 8 bits.
  EXPECT_NE(parseError<RangeError>(R"({"radio_0": {}, "radio_1": {}, "tx_lut_3": {"rf_power": 128}})"), "no error");
  Sx1301Conf conf = parse(R"({"radio_0": {}, "radio_1": {}, "tx_lut_3": {"rf_power": -128}})");
  EXPECT_EQ(conf.txLut.size, 1);
  EXPECT_EQ(conf.txLut.lut[0].rf_power, -128);
}

// The library as apply sees it: records every call, refuses the one named.
struct FakeLibrary {
  // These are static so that the plain function pointers stored in loragw can reach them;
  // ApplyTest clears them before each test.
  static inline std::vector<std::string> calls;
  static inline std::vector<std::vector<uint8_t>> records;
  static inline std::string refuse;

  // Copies the record's n bytes as they were handed over. It returns -1, which apply treats as a
  // refusal, only for the call named by refuse.
  static int32_t result(const std::string& call, const void* rec, size_t n) {
    calls.push_back(call);
    records.emplace_back(static_cast<const uint8_t*>(rec), static_cast<const uint8_t*>(rec) + n);
    return call == refuse ? -1 : 0;
  }
  static int32_t board(DriverBoardConf c) { return result("board", &c, sizeof c); }
  static int32_t lbt(DriverLbtConf c) { return result("lbt", &c, sizeof c); }
  // Radio and channel calls are named with their index, e.g. rf1 or if8, so that order and index
  // can be compared as strings.
  static int32_t rf(uint8_t i, DriverRfConf c) { return result("rf" + std::to_string(i), &c, sizeof c); }
  static int32_t ifc(uint8_t i, DriverIfConf c) { return result("if" + std::to_string(i), &c, sizeof c); }
  static int32_t lut(DriverTxGainLut* l) { return result("lut", l, sizeof *l); }
};

class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // loragw is a global table, so the real entry points are saved here and restored in TearDown,
    // keeping other tests unaffected.
    saved_ = loragw;
    loragw.lgw_board_setconf = FakeLibrary::board;
    loragw.lgw_lbt_setconf = FakeLibrary::lbt;
    loragw.lgw_rxrf_setconf = FakeLibrary::rf;
    loragw.lgw_rxif_setconf = FakeLibrary::ifc;
    loragw.lgw_txgain_setconf = FakeLibrary::lut;
    FakeLibrary::calls.clear();
    FakeLibrary::records.clear();
    FakeLibrary::refuse.clear();
  }
  void TearDown() override { loragw = saved_; }
  LoragwEntryPoints saved_{};
};

// The order of apply's calls when no LBT configuration is present: the board, both radios, ten IF
// channels, then the TX gain LUT.
const std::vector<std::string> kAllCalls = {"board", "rf0", "rf1", "if0", "if1", "if2", "if3", "if4",
                                            "if5",   "if6", "if7", "if8", "if9", "lut"};

TEST_F(ApplyTest, HandsOverEveryRecordInOrderDisabledOnesZeroed) {
  Sx1301Conf conf = parse(kMinimal);
  apply(conf);
  EXPECT_EQ(FakeLibrary::calls, kAllCalls);
  // Board: public false, clock source 1; everything else all zero bytes.
  EXPECT_EQ(FakeLibrary::records[0], (std::vector<uint8_t>{0, 1}));
  for (size_t i = 1; i < FakeLibrary::records.size(); i++)
    EXPECT_TRUE(allZero(FakeLibrary::records[i].data(), FakeLibrary::records[i].size())) << FakeLibrary::calls[i];
}

TEST_F(ApplyTest, RecordsCarryTheDecodedValuesWithZeroPadding) {
  Sx1301Conf conf = parse(R"({"radio_0": {"enable": true, "type": "SX1257", "freq": 923600000, "tx_enable": true,
                                          "tx_notch_freq": 129000},
                              "radio_1": {},
                              "chan_multiSF_4": {"enable": true, "radio": 1, "if": -1}})");
  apply(conf);
  const std::vector<uint8_t>& rf0 = FakeLibrary::records[1];
  // The radio record has enable at offset 0, freq_hz little-endian at 4 (923600000 is 0x370D0480),
  // rssi_offset at 8, type at 12, tx_enable at 16 and tx_notch_freq at 20 (129000 is 0x01F7E8).
  // Its padding bytes are zero.
  ASSERT_EQ(rf0.size(), 24u);
  std::vector<uint8_t> wantRf = {1, 0, 0, 0, 0x80, 0x04, 0x0D, 0x37, 0, 0, 0, 0,
                                 2, 0, 0, 0, 1,    0,    0,    0,    0xE8, 0xF7, 0x01, 0};
  EXPECT_EQ(rf0, wantRf);
  // Records follow the order of kAllCalls, so if4 is at index 3 + 4. The IF record has enable at
  // 0, rf_chain at 1, and freq_hz -1 as four 0xFF bytes at 4.
  const std::vector<uint8_t>& if4 = FakeLibrary::records[3 + 4];
  std::vector<uint8_t> wantIf(32, 0);
  wantIf[0] = 1;
  wantIf[1] = 1;
  wantIf[4] = wantIf[5] = wantIf[6] = wantIf[7] = 0xFF;
  EXPECT_EQ(if4, wantIf);
}

TEST_F(ApplyTest, StopsAtTheFirstRefusal) {
  struct Case {
    const char* refuse;
    const char* message;
  } cases[] = {
      {"board", "ERROR: Failed to configure board"},
      {"rf1", "ERROR: invalid configuration for radio 1"},
      {"if3", "ERROR: invalid configuration for Lora multi-SF channel 3"},
      {"if8", "ERROR: invalid configuration for Lora standard channel"},
      {"if9", "ERROR: invalid configuration for FSK channel"},
      {"lut", "ERROR: invalid configuration TX Gain LUT"},
  };
  Sx1301Conf conf = parse(kMinimal);
  for (const Case& c : cases) {
    // Each case refuses one call. apply throws the matching message and makes no further call, so
    // the last recorded call is the refused one.
    FakeLibrary::calls.clear();
    FakeLibrary::refuse = c.refuse;
    try {
      apply(conf);
      ADD_FAILURE() << "no error for " << c.refuse;
    } catch (const Sx1301ConfError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(FakeLibrary::calls.back(), c.refuse);
  }
}

TEST_F(ApplyTest, ListenBeforeTalkOnlyWhenPresent) {
  Sx1301Conf conf = parse(kMinimal);
  // A present but empty DriverLbtConf makes apply call lgw_lbt_setconf right after the board, and
  // its refusal stops apply before the radios.
  conf.lbt = DriverLbtConf{};
  FakeLibrary::refuse = "lbt";
  try {
    apply(conf);
    ADD_FAILURE() << "no error";
  } catch (const Sx1301ConfError& e) {
    EXPECT_STREQ(e.what(), "ERROR: invalid configuration for LBT");
  }
  EXPECT_EQ(FakeLibrary::calls, (std::vector<std::string>{"board", "lbt"}));
}

}  // namespace
}  // namespace velmarond
