// The concentrator library's records and entry points. The records follow
// the library's binary interface (32-bit little-endian ARM, natural
// alignment): every size and offset is checked below. The simulated library
// under sim/ shares this header, so both sides always agree on the layouts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "json/json.hpp"

namespace velmarond {

// Board settings.
struct DriverBoardConf {
  bool lorawan_public;
  uint8_t clksrc;
};

// One radio front end.
struct DriverRfConf {
  bool enable;
  uint32_t freq_hz;
  float rssi_offset;
  uint32_t type;  // 1 = SX1255, 2 = SX1257
  bool tx_enable;
  uint32_t tx_notch_freq;
};

// One IF channel.
struct DriverIfConf {
  bool enable;
  uint8_t rf_chain;
  int32_t freq_hz;  // offset from the front end's centre frequency
  uint8_t bandwidth;
  uint32_t datarate;  // LoRa: spreading-factor code; FSK: bit/s
  uint8_t sync_word_size;
  uint64_t sync_word;
};

struct DriverTxGain {
  uint8_t dig_gain;
  uint8_t pa_gain;
  uint8_t dac_gain;
  uint8_t mix_gain;
  int8_t rf_power;
};

// The transmit gain table: entries 0 to size-1 are in use.
struct DriverTxGainLut {
  DriverTxGain lut[16];
  uint8_t size;
};

// The library's listen-before-talk record. We never fill one in, so its
// content stays opaque here.
struct DriverLbtConf {
  alignas(4) uint8_t opaque[72];
};

// One packet to transmit.
struct lgw_pkt_tx_s {
  uint32_t freq_hz;
  uint8_t tx_mode;
  uint32_t count_us;
  uint8_t rf_chain;
  int8_t rf_power;
  uint8_t modulation;
  uint8_t bandwidth;
  uint32_t datarate;
  uint8_t coderate;
  bool invert_pol;
  uint8_t f_dev;
  uint16_t preamble;
  bool no_crc;
  bool no_header;
  uint16_t size;
  uint8_t payload[256];
};

// One received packet.
struct DriverRxPacket {
  uint32_t freq_hz;
  uint8_t if_chain;
  uint8_t status;
  uint32_t count_us;
  uint8_t rf_chain;
  uint8_t modulation;
  uint8_t bandwidth;
  uint32_t datarate;
  uint8_t coderate;
  float rssi;
  float snr;
  float snr_min;
  float snr_max;
  uint16_t crc;
  uint16_t size;
  uint8_t payload[256];
};

static_assert(sizeof(bool) == 1 && sizeof(float) == 4);

static_assert(sizeof(DriverBoardConf) == 2);
static_assert(offsetof(DriverBoardConf, lorawan_public) == 0);
static_assert(offsetof(DriverBoardConf, clksrc) == 1);

static_assert(sizeof(DriverRfConf) == 24);
static_assert(offsetof(DriverRfConf, enable) == 0);
static_assert(offsetof(DriverRfConf, freq_hz) == 4);
static_assert(offsetof(DriverRfConf, rssi_offset) == 8);
static_assert(offsetof(DriverRfConf, type) == 12);
static_assert(offsetof(DriverRfConf, tx_enable) == 16);
static_assert(offsetof(DriverRfConf, tx_notch_freq) == 20);

static_assert(sizeof(DriverIfConf) == 32);
static_assert(offsetof(DriverIfConf, enable) == 0);
static_assert(offsetof(DriverIfConf, rf_chain) == 1);
static_assert(offsetof(DriverIfConf, freq_hz) == 4);
static_assert(offsetof(DriverIfConf, bandwidth) == 8);
static_assert(offsetof(DriverIfConf, datarate) == 12);
static_assert(offsetof(DriverIfConf, sync_word_size) == 16);
static_assert(offsetof(DriverIfConf, sync_word) == 24);

static_assert(sizeof(DriverTxGain) == 5);
static_assert(offsetof(DriverTxGain, dig_gain) == 0);
static_assert(offsetof(DriverTxGain, pa_gain) == 1);
static_assert(offsetof(DriverTxGain, dac_gain) == 2);
static_assert(offsetof(DriverTxGain, mix_gain) == 3);
static_assert(offsetof(DriverTxGain, rf_power) == 4);
static_assert(sizeof(DriverTxGainLut) == 81);
static_assert(offsetof(DriverTxGainLut, lut) == 0);
static_assert(offsetof(DriverTxGainLut, size) == 80);

static_assert(sizeof(DriverLbtConf) == 72);

static_assert(sizeof(lgw_pkt_tx_s) == 288);
static_assert(offsetof(lgw_pkt_tx_s, freq_hz) == 0);
static_assert(offsetof(lgw_pkt_tx_s, tx_mode) == 4);
static_assert(offsetof(lgw_pkt_tx_s, count_us) == 8);
static_assert(offsetof(lgw_pkt_tx_s, rf_chain) == 12);
static_assert(offsetof(lgw_pkt_tx_s, rf_power) == 13);
static_assert(offsetof(lgw_pkt_tx_s, modulation) == 14);
static_assert(offsetof(lgw_pkt_tx_s, bandwidth) == 15);
static_assert(offsetof(lgw_pkt_tx_s, datarate) == 16);
static_assert(offsetof(lgw_pkt_tx_s, coderate) == 20);
static_assert(offsetof(lgw_pkt_tx_s, invert_pol) == 21);
static_assert(offsetof(lgw_pkt_tx_s, f_dev) == 22);
static_assert(offsetof(lgw_pkt_tx_s, preamble) == 24);
static_assert(offsetof(lgw_pkt_tx_s, no_crc) == 26);
static_assert(offsetof(lgw_pkt_tx_s, no_header) == 27);
static_assert(offsetof(lgw_pkt_tx_s, size) == 28);
static_assert(offsetof(lgw_pkt_tx_s, payload) == 30);

static_assert(sizeof(DriverRxPacket) == 300);
static_assert(offsetof(DriverRxPacket, freq_hz) == 0);
static_assert(offsetof(DriverRxPacket, if_chain) == 4);
static_assert(offsetof(DriverRxPacket, status) == 5);
static_assert(offsetof(DriverRxPacket, count_us) == 8);
static_assert(offsetof(DriverRxPacket, rf_chain) == 12);
static_assert(offsetof(DriverRxPacket, modulation) == 13);
static_assert(offsetof(DriverRxPacket, bandwidth) == 14);
static_assert(offsetof(DriverRxPacket, datarate) == 16);
static_assert(offsetof(DriverRxPacket, coderate) == 20);
static_assert(offsetof(DriverRxPacket, rssi) == 24);
static_assert(offsetof(DriverRxPacket, snr) == 28);
static_assert(offsetof(DriverRxPacket, snr_min) == 32);
static_assert(offsetof(DriverRxPacket, snr_max) == 36);
static_assert(offsetof(DriverRxPacket, crc) == 40);
static_assert(offsetof(DriverRxPacket, size) == 42);
static_assert(offsetof(DriverRxPacket, payload) == 44);

// Codes shared by the records.
inline constexpr uint8_t MOD_LORA = 0x10;
inline constexpr uint8_t MOD_FSK = 0x20;
inline constexpr uint8_t STAT_CRC_OK = 0x10;
inline constexpr uint8_t STAT_CRC_BAD = 0x11;
inline constexpr uint8_t STAT_NO_CRC = 0x01;
inline constexpr uint8_t TX_STATUS_SELECT = 1;
inline constexpr uint8_t TX_FREE = 2;

// The library's ten entry points, as the program calls them.
struct LoragwEntryPoints {
  int32_t (*lgw_stop)();
  int32_t (*lgw_board_setconf)(DriverBoardConf conf);
  int32_t (*lgw_lbt_setconf)(DriverLbtConf conf);
  int32_t (*lgw_rxrf_setconf)(uint8_t rfChain, DriverRfConf conf);
  int32_t (*lgw_rxif_setconf)(uint8_t ifChain, DriverIfConf conf);
  int32_t (*lgw_txgain_setconf)(DriverTxGainLut* lut);
  int32_t (*lgw_start)();
  int32_t (*lgw_send)(lgw_pkt_tx_s pkt);
  int32_t (*lgw_status)(uint8_t select, uint8_t* code);
  int32_t (*lgw_receive)(uint8_t maxCount, DriverRxPacket* pkts);
};

// Filled by loadLoragw; only the "lora" thread calls through it.
extern LoragwEntryPoints loragw;

// Opens "libloragw.so" and resolves its ten entry points; a missing library
// or entry point ends the process with status 1.
void loadLoragw();

// The record as the JSON object that the "worker" thread reads: sixteen
// members in field order, floats widened exactly, all 256 payload bytes.
// The object keeps the record itself until a member is reached, so that a
// backlog of received packets costs little more than the records.
Json toJson(const DriverRxPacket& pkt);

// What such an object holds until then; a reader that wants the record back
// can take it from here without making the members.
class RxRecordMaker final : public JsonObjectMaker {
 public:
  explicit RxRecordMaker(const DriverRxPacket& pkt) : pkt_(pkt) {}
  JsonObject make() const override;
  std::unique_ptr<JsonObjectMaker> clone() const override { return std::make_unique<RxRecordMaker>(pkt_); }
  // One member as make() gives it; KeyError for a name it has not.
  Json member(std::string_view key) const;
  const DriverRxPacket& record() const { return pkt_; }

 private:
  DriverRxPacket pkt_;
};

}  // namespace velmarond
