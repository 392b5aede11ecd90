/*
 * Checks the packet model of the LoRa region layer from four sides: enum names read without regard
 * to style, the JSON form of a LoraWanPacket and reading it back, conversion to the lgw_pkt_tx_s
 * transmit struct, and time on air. Two fixed packets, one per modulation, and the kLora text are
 * shared by the tests. readError turns a failed read into its message, so each case compares one
 * string. All work goes through free functions, and the only mutable state is the packet each test
 * builds for itself.
 */
#include "lorawan/lorawan_region.hpp"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace velmarond {
namespace {

// LoRa packet with two payload bytes whose values equal those in the kLora text, so reading kLora
// gives a packet with these same fields.
LoraWanPacket loraPacket() {
  return LoraWanPacket{{1, 2}, 14, 923200000, LoraParams{true, BW_125, SF_10, CR_4_5}};
}

// FSK packet with a negative power, which exercises a signed field in JSON and in the transmit
// struct.
LoraWanPacket fskPacket() { return LoraWanPacket{{0xAA, 0xBB, 0xCC}, -3, 868800000, FskParams{50000, 25}}; }

// The error message of reading text as a packet ("" when it reads).
template <class E>
std::string readError(const std::string& text) {
  // Only E is caught, so a read that throws a different exception type escapes this helper instead
  // of being compared.
  try {
    toLoraWanPacket(Json::parse(text));
  } catch (const E& e) {
    return e.what();
  }
  // A successful read gives the empty string, which the EXPECT_NE checks below tell apart from any
  // failure message.
  return "";
}

// Canonical LoRa text carrying every member of the LoRa form; some tests replace one substring of
// it (SF_10, true) to trigger exactly one failure.
const char* kLora = R"({"payload": [1, 2], "power": 14, "freq": 923200000, "mode": "PM_LORA",
                        "invert": true, "bw": "BW_125", "sf": "SF_10", "cr": "CR_4_5"})";

// Per these cases, only the first character must match exactly; after it, case is ignored and
// underscores are skipped, so P_M_L_O_R_A and PM__lora still name PM_LORA.
TEST(ParseEnum, MatchesStyleInsensitivelyAfterTheFirstCharacter) {
  for (const char* text : {"PM_LORA", "PMLORA", "Pm_Lora", "P_M_L_O_R_A", "PM__lora"})
    EXPECT_EQ(parseEnum<PacketMode>(text), PM_LORA) << text;
  EXPECT_EQ(parseEnum<SpreadingFactor>("SF7"), SF_7);
  EXPECT_EQ(parseEnum<SpreadingFactor>("SF_12"), SF_12);
  EXPECT_EQ(parseEnum<CodingRate>("CR45"), CR_4_5);
  EXPECT_EQ(parseEnum<CodingRate>("C_r_4_8"), CR_4_8);
  EXPECT_EQ(parseEnum<LoraBandwidth>("Bw500"), BW_500);
  EXPECT_EQ(parseEnum<PacketMode>("PM_fsk"), PM_FSK);
}

// The message repeats the input verbatim, even when it is empty. pm_lora and sF_7 fail on their
// lowercase first character, while PM_LORAX and SF6 fail because no enumerator has that name.
TEST(ParseEnum, FailsWithTheTextReceived) {
  // Runs one parse and returns the ValueError text, or "accepted" when nothing is thrown, so an
  // unexpected success shows up as a mismatch.
  auto message = [](auto parse, const char* text) -> std::string {
    try {
      parse(text);
    } catch (const ValueError& e) {
      return e.what();
    }
    return "accepted";
  };
  auto mode = [](const char* t) { parseEnum<PacketMode>(t); };
  auto sf = [](const char* t) { parseEnum<SpreadingFactor>(t); };
  EXPECT_EQ(message(mode, "pm_lora"), "Invalid enum value: pm_lora");
  EXPECT_EQ(message(mode, "PM_LORAX"), "Invalid enum value: PM_LORAX");
  EXPECT_EQ(message(mode, ""), "Invalid enum value: ");
  EXPECT_EQ(message(sf, "SF6"), "Invalid enum value: SF6");
  EXPECT_EQ(message(sf, "sF_7"), "Invalid enum value: sF_7");
}

// Members are written in a fixed order: payload, power, freq and mode, then the LoRa group invert,
// bw, sf, cr.
TEST(LoraWanPacketJson, LoraFormHasEightMembersInOrder) {
  EXPECT_EQ(toJson(loraPacket()).toCompact(),
            R"({"payload":[1,2],"power":14,"freq":923200000,"mode":"PM_LORA","invert":true,)"
            R"("bw":"BW_125","sf":"SF_10","cr":"CR_4_5"})");
}

// FSK replaces the LoRa group with bitrate and fdev. A default-built packet is in FSK mode, with
// every number zero and an empty payload.
TEST(LoraWanPacketJson, FskFormHasSixMembersInOrder) {
  EXPECT_EQ(toJson(fskPacket()).toCompact(),
            R"({"payload":[170,187,204],"power":-3,"freq":868800000,"mode":"PM_FSK","bitrate":50000,"fdev":25})");
  EXPECT_EQ(toJson(LoraWanPacket{}).toCompact(),
            R"({"payload":[],"power":0,"freq":0,"mode":"PM_FSK","bitrate":0,"fdev":0})");
}

TEST(LoraWanPacketJson, ReadingInvertsWriting) {
  // Edge values: 33 payload bytes, power -128 and freq 4294967295 (the largest uint32_t), in LoRa
  // mode with the last listed bandwidth, spreading factor and coding rate.
  LoraWanPacket big{std::vector<uint8_t>(33, 0x5A), -128, 4294967295u, LoraParams{false, BW_500, SF_12, CR_4_8}};
  for (const LoraWanPacket& p : {loraPacket(), fskPacket(), big, LoraWanPacket{}}) {
    // Through the text as well, as a message payload may travel.
    EXPECT_EQ(toLoraWanPacket(Json::parse(toJson(p).toCompact())), p);
  }
}

// Members are looked up by name, so their order does not matter and an unknown member such as
// "extra" is skipped.
TEST(LoraWanPacketJson, ReadsMembersInAnyOrderAndIgnoresOthers) {
  LoraWanPacket p = toLoraWanPacket(Json::parse(
      R"({"cr": "CR45", "sf": "SF7", "bw": "BW250", "invert": false, "mode": "PMLora", "extra": 1,
          "freq": 4294967297, "power": -128, "payload": [300, -1, 255]})"));
  EXPECT_EQ(p.mode(), PM_LORA);
  // 300 is 0x12C, whose low byte is 44, and -1 keeps only its low byte 0xFF.
  EXPECT_EQ(p.payload, (std::vector<uint8_t>{44, 255, 255}));  // low 8 bits
  // 4294967297 is 2^32 + 1, so keeping 32 bits leaves 1.
  EXPECT_EQ(p.freq, 1u);                                         // low 32 bits
  EXPECT_EQ(p.power, -128);
  EXPECT_EQ(p.lora(), (LoraParams{false, BW_250, SF_7, CR_4_5}));

  LoraWanPacket f = toLoraWanPacket(Json::parse(
      R"({"payload": [], "power": 0, "freq": 1, "mode": "PM_FSK", "bitrate": 4294967296, "fdev": 258})"));
  // The bitrate 4294967296 is 2^32 and becomes 0. The fdev 258 (0x102) becomes 2, so fdev keeps
  // only 8 bits.
  EXPECT_EQ(f.fsk(), (FskParams{0, 2}));
}

// The error names the first absent member in reading order: payload, power, freq, mode, then the
// group for that mode. A document that is not an object, such as an array or null, fails on
// payload, the first lookup.
TEST(LoraWanPacketJson, MissingMembersAreNamedByPath) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"payload": [1], "power": 1, "freq": 1, "mode": "PM_LORA", "invert": true, "bw": "BW_125", "sf": "SF_7"})",
       "key not found: .cr"},
      {R"({"payload": [1], "power": 1, "freq": 1})", "key not found: mode"},
      {R"({"power": 1})", "key not found: .payload"},
      {R"([1, 2])", "key not found: .payload"},
      {R"(null)", "key not found: .payload"},
      {R"({"payload": [], "power": 1, "freq": 1, "mode": "PM_FSK", "fdev": 1})", "key not found: .bitrate"},
  };
  for (const Case& c : cases) EXPECT_EQ(readError<KeyError>(c.text), c.message) << c.text;
}

// Each kind of failure has its own exception type; readError<E> catches only that type, so the
// wrong type would escape instead of being compared.
TEST(LoraWanPacketJson, OtherFailures) {
  // Swapping SF_10 for SF6 keeps the JSON valid but names an unknown spreading factor.
  EXPECT_EQ(readError<ValueError>(std::string(kLora).replace(std::string(kLora).find("SF_10"), 5, "SF6")),
            "Invalid enum value: SF6");
  EXPECT_EQ(readError<ValueError>(R"({"payload": [], "power": 1, "freq": 1, "mode": "pm_lora"})"),
            "Invalid enum value: pm_lora");
  // -128 is accepted elsewhere, while 200 and -129 fall outside the range power accepts and throw
  // RangeError; only the presence of a message is checked.
  EXPECT_NE(readError<RangeError>(R"({"payload": [], "power": 200, "freq": 1, "mode": "PM_FSK"})"), "");
  EXPECT_NE(readError<RangeError>(R"({"payload": [], "power": -129, "freq": 1, "mode": "PM_FSK"})"), "");

  // A JsonKindError names the path of the offending value, down to an array index such as
  // .payload[1].
  std::string kind = readError<JsonKindError>(R"({"payload": [1, "2"], "power": 1})");
  EXPECT_NE(kind.find("'.payload[1]'"), std::string::npos) << kind;
  kind = readError<JsonKindError>(R"({"payload": [], "power": 1.5})");
  EXPECT_EQ(kind, "Incorrect JSON kind. Wanted 'integer' in '.power' but got 'float'.");
  kind = readError<JsonKindError>(R"({"payload": [], "power": 1, "freq": 1, "mode": 1})");
  EXPECT_NE(kind.find("'.mode'"), std::string::npos) << kind;
  // Replacing true with 1 gives invert an integer where a boolean is wanted.
  kind = readError<JsonKindError>(std::string(kLora).replace(std::string(kLora).find("true"), 4, "1"));
  EXPECT_NE(kind.find("'.invert'"), std::string::npos) << kind;
}

// setMode to the other mode resets the new group to its defaults, while setting the current mode
// again keeps its values, as the bitrate 9600 shows. Asking for the group of the mode not in use
// throws Defect.
TEST(LoraWanPacketMode, SwitchingClearsTheGroupItLeaves) {
  LoraWanPacket p = loraPacket();
  p.setMode(PM_FSK);
  EXPECT_EQ(p.fsk(), FskParams{});
  EXPECT_THROW(p.lora(), Defect);
  p.fsk().bitrate = 9600;
  p.setMode(PM_FSK);
  EXPECT_EQ(p.fsk().bitrate, 9600u);
  p.setMode(PM_LORA);
  EXPECT_EQ(p.lora(), LoraParams{});
}

TEST(ToLgwPktTx, LoraPacket) {
  // Reading kLora and converting it covers the whole path from text to the transmit struct.
  lgw_pkt_tx_s tx = to_lgw_pkt_tx_s(toLoraWanPacket(Json::parse(kLora)));
  lgw_pkt_tx_s want;
  // Zeroing first makes the padding zero, so the memcmp below also requires to_lgw_pkt_tx_s to
  // leave every unused byte zero.
  std::memset(&want, 0, sizeof want);
  want.freq_hz = 923200000;
  want.rf_power = 14;
  want.modulation = 0x10;
  want.bandwidth = 3;
  want.datarate = 0x10;
  want.coderate = 1;
  want.invert_pol = true;
  // The packet has no preamble field; the conversion supplies 8.
  want.preamble = 8;
  want.size = 2;
  want.payload[0] = 1;
  want.payload[1] = 2;
  // Byte for byte, padding included.
  EXPECT_EQ(std::memcmp(&tx, &want, sizeof tx), 0);
}

// Per these cases, the bandwidth codes run 3, 2, 1 for 125, 250 and 500 kHz. datarate is a single
// bit that doubles with each spreading factor, from 0x02 at SF7 to 0x40 at SF12. coderate counts 1
// to 4 from 4/5 to 4/8.
TEST(ToLgwPktTx, LoraCodes) {
  struct Case {
    LoraBandwidth bw;
    SpreadingFactor sf;
    CodingRate cr;
    uint8_t bandwidth;
    uint32_t datarate;
    uint8_t coderate;
  } cases[] = {
      {BW_125, SF_7, CR_4_5, 3, 0x02, 1}, {BW_250, SF_8, CR_4_6, 2, 0x04, 2}, {BW_500, SF_9, CR_4_7, 1, 0x08, 3},
      {BW_125, SF_11, CR_4_8, 3, 0x20, 4}, {BW_125, SF_12, CR_4_5, 3, 0x40, 1},
  };
  for (const Case& c : cases) {
    lgw_pkt_tx_s tx = to_lgw_pkt_tx_s(LoraWanPacket{{}, 0, 1, LoraParams{false, c.bw, c.sf, c.cr}});
    EXPECT_EQ(tx.bandwidth, c.bandwidth);
    EXPECT_EQ(tx.datarate, c.datarate);
    EXPECT_EQ(tx.coderate, c.coderate);
    EXPECT_FALSE(tx.invert_pol);
  }
}

// FSK leaves the LoRa-only bandwidth and coderate at zero, puts the bitrate in datarate and fdev
// in f_dev, and keeps the negative power.
TEST(ToLgwPktTx, FskPacket) {
  lgw_pkt_tx_s tx = to_lgw_pkt_tx_s(fskPacket());
  EXPECT_EQ(tx.modulation, 0x20);
  EXPECT_EQ(tx.datarate, 50000u);
  EXPECT_EQ(tx.f_dev, 25);
  EXPECT_EQ(tx.rf_power, -3);
  EXPECT_EQ(tx.bandwidth, 0);
  EXPECT_EQ(tx.coderate, 0);
  EXPECT_FALSE(tx.invert_pol);
  EXPECT_EQ(tx.preamble, 8);
  EXPECT_EQ(tx.size, 3);
}

// A 300-byte payload is cut to its first 256 bytes; byte i holds i, so payload[255] == 255 shows
// the leading bytes are kept in order.
TEST(ToLgwPktTx, LongPayloadIsCutTo256Bytes) {
  std::vector<uint8_t> payload(300);
  for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<uint8_t>(i);
  lgw_pkt_tx_s tx = to_lgw_pkt_tx_s(LoraWanPacket{payload, 0, 1, FskParams{}});
  EXPECT_EQ(tx.size, 256);
  EXPECT_EQ(tx.payload[255], 255);
  // The bytes after the payload array (padding) stay zero.
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(&tx);
  EXPECT_EQ(raw[286], 0);
  EXPECT_EQ(raw[287], 0);
}

// Each expected LoRa time is a whole number of symbols plus a quarter, where one symbol lasts 2^SF
// / bandwidth. At SF7 and 125 kHz a symbol is 1024 µs and 30976 µs is 30.25 symbols. SF10 gives
// 8192 µs and 25.25 symbols, and SF12 gives 32768 µs and 35.25 symbols.
TEST(TimeOnAir, LoraAndFskFrames) {
  auto lora = [](size_t bytes, LoraBandwidth bw, SpreadingFactor sf, CodingRate cr) {
    return LoraWanPacket{std::vector<uint8_t>(bytes, 0x40), 14, 923200000, LoraParams{true, bw, sf, cr}};
  };
  auto fsk = [](size_t bytes, uint32_t bitrate) {
    return LoraWanPacket{std::vector<uint8_t>(bytes, 0x40), 14, 868800000, FskParams{bitrate, 25}};
  };
  const struct {
    const char* what;
    LoraWanPacket pkt;
    int64_t micros;
  } cases[] = {
      {"SF7 125 kHz, 2 bytes", lora(2, BW_125, SF_7, CR_4_5), 30976},
      {"SF10 125 kHz, 2 bytes", lora(2, BW_125, SF_10, CR_4_5), 206848},
      {"SF12 125 kHz, 13 bytes (low data rate)", lora(13, BW_125, SF_12, CR_4_5), 1155072},
      {"SF11 250 kHz 4/6, 5 bytes (no low data rate)", lora(5, BW_250, SF_11, CR_4_6), 215040},
      {"SF7 500 kHz, 10 bytes", lora(10, BW_500, SF_7, CR_4_5), 10304},
      {"the longest: SF12 125 kHz 4/8, 256 bytes", lora(256, BW_125, SF_12, CR_4_8), 14295040},
      {"bytes past 256 are not sent", lora(300, BW_125, SF_12, CR_4_8), 14295040},
      {"FSK 50 kbit/s, 3 bytes", fsk(3, 50000), 2720},
  };
  // The 300-byte case equals the 256-byte one because only the bytes that are sent count. FSK at
  // 50 kbit/s with 3 bytes is 2720 µs, that is 136 bits of 20 µs, or 14 bytes beyond the payload.
  for (const auto& c : cases) EXPECT_EQ(timeOnAir(c.pkt).count(), c.micros) << c.what;
  // A zero bitrate has no finite duration, so the result saturates at the largest value
  // microseconds can hold.
  EXPECT_EQ(timeOnAir(fsk(3, 0)), std::chrono::microseconds::max());
}

}  // namespace
}  // namespace velmarond
