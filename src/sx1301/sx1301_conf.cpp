/*
 * Decodes the "SX1301_conf" section into an Sx1301Conf and hands it to the concentrator library.
 * parseSx1301Conf reads the board settings, then the two front ends (both required), up to eight
 * multi-SF channels, the LoRa standard channel, the FSK channel and the gain table, logging as it
 * goes. Anything the section leaves out keeps the zeroed default of Sx1301Conf, so an absent
 * channel stays disabled. apply then passes every record to the library in a fixed order and
 * throws at the first nonzero return; calls already made are not undone here.
 */
#include "sx1301/sx1301_conf.hpp"

#include <string>

#include "log.hpp"

namespace velmarond {

namespace {

std::string boolText(bool b) { return b ? "true" : "false"; }

std::string floatText(float f) {
  std::string out;
  appendFloatText(out, static_cast<double>(f));
  return out;
}

// A null object yields null, so lookups chain through absent sections without separate checks.
const Json* member(const Json* obj, const std::string& key) { return obj ? obj->find(key) : nullptr; }

int32_t intMember(const Json* obj, const char* key, int32_t def = 0) { return getInt(member(obj, key), def); }

// Only the three exact LoRa bandwidths get a code; any other value, such as 200000, gives 0.
uint8_t loraBandwidthCode(int32_t hz) {
  switch (hz) {
    case 125000: return 3;
    case 250000: return 2;
    case 500000: return 1;
    default: return 0;
  }
}

// One bit per spreading factor: SF7 gives 0x02, SF9 gives 0x02 << 2 = 0x08, SF12 gives 0x40;
// anything outside 7..12 gives 0.
uint32_t spreadingFactorCode(int32_t sf) { return sf >= 7 && sf <= 12 ? 0x02u << (sf - 7) : 0; }

// Rounds up to the smallest step that covers the request: 100000 Hz falls in the 125000 step, code
// 3; anything above 500000 gives 0.
uint8_t fskBandwidthCode(uint32_t hz) {
  if (hz <= 7800) return 7;
  if (hz <= 15600) return 6;
  if (hz <= 31200) return 5;
  if (hz <= 62500) return 4;
  if (hz <= 125000) return 3;
  if (hz <= 250000) return 2;
  if (hz <= 500000) return 1;
  return 0;
}

}  // namespace

std::optional<TuningRange> tuningRange(std::string_view type) {
  if (type == "SX1255") return TuningRange{400'000'000, 510'000'000};
  // Down to 779 MHz for the CN_779_787 band, which SX1257 gateways serve.
  if (type == "SX1257") return TuningRange{779'000'000, 1'020'000'000};
  return std::nullopt;
}

namespace {

DriverRfConf parseRadio(const Json* section, int i) {
  const std::string key = "radio_" + std::to_string(i);
  const Json* r = member(section, key);
  if (!r) throw KeyError("key not found: " + key);
  DriverRfConf rf{};
  rf.enable = getBool(r->find("enable"));
  // A disabled front end returns with only enable set; frequency, type and the rest stay zero.
  if (!rf.enable) {
    logLine("INFO: radio " + std::to_string(i) + " disabled");
    return rf;
  }
  rf.freq_hz = static_cast<uint32_t>(intMember(r, "freq"));
  rf.rssi_offset = static_cast<float>(getFloat(r->find("rssi_offset")));
  const std::string type = getStr(r->find("type"));
  // The codes match DriverRfConf's type field; any other name fails the whole decode.
  if (type == "SX1255")
    rf.type = 1;
  else if (type == "SX1257")
    rf.type = 2;
  else
    throw Sx1301ConfError("invalid radio type: " + type + " (should be SX1255 or SX1257)");
  rf.tx_enable = getBool(r->find("tx_enable"));
  // The notch frequency is read only for a transmitting front end; otherwise it is 0.
  rf.tx_notch_freq = rf.tx_enable ? static_cast<uint32_t>(intMember(r, "tx_notch_freq")) : 0;
  logLine("INFO: radio " + std::to_string(i) + " enabled (type " + type + ", center frequency " +
          std::to_string(rf.freq_hz) + ", RSSI offset " + floatText(rf.rssi_offset) + ", tx enabled " +
          boolText(rf.tx_enable) + ", tx_notch_freq " + std::to_string(rf.tx_notch_freq));
  return rf;
}

// "enable", "radio" and "if" of a channel that is enabled.
void readChannelBase(const Json* c, DriverIfConf& ifc) {
  ifc.rf_chain = static_cast<uint8_t>(intMember(c, "radio"));
  ifc.freq_hz = intMember(c, "if");
}

std::string channelHead(const DriverIfConf& ifc) {
  return "enabled, radio " + std::to_string(ifc.rf_chain) + " selected, IF " + std::to_string(ifc.freq_hz) + " Hz, ";
}

}  // namespace

Sx1301Conf parseSx1301Conf(const Json* section) {
  if (!section) throw Sx1301ConfError("ERROR: field SX1301_conf is requried");
  Sx1301Conf conf;

  conf.board.lorawan_public = getBool(member(section, "lorawan_public"));
  // 1 is passed as the default for an absent clksrc.
  conf.board.clksrc = static_cast<uint8_t>(intMember(section, "clksrc", 1));
  logLine("INFO: lorawan_public " + boolText(conf.board.lorawan_public) + ", clksrc " +
          std::to_string(conf.board.clksrc));

  // parseRadio throws KeyError when radio_0 or radio_1 is missing, so both must be present.
  for (int i = 0; i < 2; i++) conf.rf[i] = parseRadio(section, i);

  for (int i = 0; i < 8; i++) {
    const std::string n = std::to_string(i);
    const Json* c = member(section, "chan_multiSF_" + n);
    // An absent channel keeps its zeroed, disabled record.
    if (!c) {
      logLine("INFO: no configuration for LoRa multi-SF channel " + n);
      continue;
    }
    DriverIfConf& ifc = conf.ifs[i];
    ifc.enable = getBool(c->find("enable"));
    if (!ifc.enable) {
      logLine("INFO: LoRa multi-SF channel " + n + " disabled");
      continue;
    }
    readChannelBase(c, ifc);
    logLine("INFO: LoRa multi-SF channel " + n + " " + channelHead(ifc) + "125 kHz bandwidth, SF 7 to 12");
  }

  // Index 8 of ifs is the LoRa standard channel, after the eight multi-SF slots.
  if (const Json* c = member(section, "chan_Lora_std"); !c) {
    logLine("INFO: no configuration for LoRa standard channel");
  } else {
    DriverIfConf& ifc = conf.ifs[8];
    ifc.enable = getBool(c->find("enable"));
    if (ifc.enable) {
      readChannelBase(c, ifc);
      int32_t bandwidth = intMember(c, "bandwidth");
      int32_t sf = intMember(c, "spread_factor");
      ifc.bandwidth = loraBandwidthCode(bandwidth);
      ifc.datarate = spreadingFactorCode(sf);
      logLine("INFO: LoRa standard channel " + channelHead(ifc) + std::to_string(bandwidth) + " Hz bandwidth, SF " +
              std::to_string(sf));
    } else {
      logLine("INFO: LoRa standard channel disabled");
    }
  }

  // An absent chan_FSK leaves ifs[9] zeroed and disabled, with no log line.
  if (const Json* c = member(section, "chan_FSK")) {
    DriverIfConf& ifc = conf.ifs[9];
    ifc.enable = getBool(c->find("enable"));
    if (ifc.enable) {
      readChannelBase(c, ifc);
      uint32_t bandwidth = static_cast<uint32_t>(intMember(c, "bandwidth"));
      ifc.bandwidth = fskBandwidthCode(bandwidth);
      ifc.datarate = static_cast<uint32_t>(intMember(c, "datarate"));
      logLine("INFO: FSK channel " + channelHead(ifc) + std::to_string(bandwidth) + " Hz bandwidth, " +
              std::to_string(ifc.datarate) + " bps datarate");
    } else {
      logLine("INFO: FSK channel disabled");
    }
  }

  for (int k = 0; k < 16; k++) {
    const Json* e = member(section, "tx_lut_" + std::to_string(k));
    if (!e) continue;
    // The slot is the count of entries read so far, so entries pack densely: with only tx_lut_2
    // and tx_lut_5 present they land in slots 0 and 1 and size ends at 2.
    const uint8_t slot = conf.txLut.size;
    DriverTxGain& g = conf.txLut.lut[slot];
    g.dig_gain = static_cast<uint8_t>(intMember(e, "dig_gain"));
    g.pa_gain = static_cast<uint8_t>(intMember(e, "pa_gain"));
    g.dac_gain = static_cast<uint8_t>(intMember(e, "dac_gain"));
    g.mix_gain = static_cast<uint8_t>(intMember(e, "mix_gain"));
    int32_t power = intMember(e, "rf_power");
    // Checked before the narrowing to int8_t, which would otherwise wrap a value such as 200 to
    // -56.
    if (power < -128 || power > 127)
      throw RangeError("rf_power of tx_lut_" + std::to_string(k) + " out of range -128..127: " +
                       std::to_string(power));
    g.rf_power = static_cast<int8_t>(power);
    logLine("INFO: TX LUT[" + std::to_string(slot) + "] dig_gain=" + std::to_string(g.dig_gain) +
            " pa_gain=" + std::to_string(g.pa_gain) + " dac_gain=" + std::to_string(g.dac_gain) +
            " mix_gain=" + std::to_string(g.mix_gain) + " rf_power=" + std::to_string(g.rf_power));
    conf.txLut.size = static_cast<uint8_t>(slot + 1);
  }
  return conf;
}

void apply(const Sx1301Conf& conf) {
  // The board record goes first, ahead of the front ends and channels.
  if (loragw.lgw_board_setconf(conf.board) != 0) throw Sx1301ConfError("ERROR: Failed to configure board");
  if (conf.lbt && loragw.lgw_lbt_setconf(*conf.lbt) != 0)
    throw Sx1301ConfError("ERROR: invalid configuration for LBT");
  for (uint8_t i = 0; i < 2; i++)
    if (loragw.lgw_rxrf_setconf(i, conf.rf[i]) != 0)
      throw Sx1301ConfError("ERROR: invalid configuration for radio " + std::to_string(i));
  // All ten IF slots are passed, disabled ones included, so the library sees each zeroed record
  // too.
  for (uint8_t i = 0; i < 8; i++)
    if (loragw.lgw_rxif_setconf(i, conf.ifs[i]) != 0)
      throw Sx1301ConfError("ERROR: invalid configuration for Lora multi-SF channel " + std::to_string(i));
  if (loragw.lgw_rxif_setconf(8, conf.ifs[8]) != 0)
    throw Sx1301ConfError("ERROR: invalid configuration for Lora standard channel");
  if (loragw.lgw_rxif_setconf(9, conf.ifs[9]) != 0)
    throw Sx1301ConfError("ERROR: invalid configuration for FSK channel");
  // Copied because the entry point takes a non-const pointer while conf is const.
  DriverTxGainLut lut = conf.txLut;
  if (loragw.lgw_txgain_setconf(&lut) != 0) throw Sx1301ConfError("ERROR: invalid configuration TX Gain LUT");
}

}  // namespace velmarond
