/*
 * Binds the ten entry points of libloragw.so into the global table loragw, and turns received
 * records into JSON lazily. loadLoragw must run before any call through loragw. toJson wraps a
 * copy of the record in an RxRecordMaker; its make builds the sixteen members in kRxRecordKeys
 * order, each through member.
 */
#include "sx1301/sx1301_hal.hpp"

#include "dynlib.hpp"

namespace velmarond {

LoragwEntryPoints loragw{};

namespace {

template <class Fn>
void bind(void* lib, Fn& slot, const char* name) {
  // The symbol is cast to the slot's pointer type unchecked, so each type in LoragwEntryPoints
  // must match the library's own signature.
  slot = reinterpret_cast<Fn>(importOrExit(lib, name));
}

}  // namespace

void loadLoragw() {
  void* lib = loadLibraryOrExit({"libloragw.so"}, "libloragw.so");
  bind(lib, loragw.lgw_stop, "lgw_stop");
  bind(lib, loragw.lgw_board_setconf, "lgw_board_setconf");
  bind(lib, loragw.lgw_lbt_setconf, "lgw_lbt_setconf");
  bind(lib, loragw.lgw_rxrf_setconf, "lgw_rxrf_setconf");
  bind(lib, loragw.lgw_rxif_setconf, "lgw_rxif_setconf");
  bind(lib, loragw.lgw_txgain_setconf, "lgw_txgain_setconf");
  bind(lib, loragw.lgw_start, "lgw_start");
  bind(lib, loragw.lgw_send, "lgw_send");
  bind(lib, loragw.lgw_status, "lgw_status");
  bind(lib, loragw.lgw_receive, "lgw_receive");
}

Json toJson(const DriverRxPacket& pkt) { return Json::deferredObject(std::make_unique<RxRecordMaker>(pkt)); }

namespace {

// The field order of DriverRxPacket; make follows this list, so a new member needs both a key here
// and a branch in member.
constexpr std::string_view kRxRecordKeys[] = {"freq_hz",  "if_chain", "status",  "count_us", "rf_chain",  "modulation",
                                              "bandwidth", "datarate", "coderate", "rssi",     "snr",       "snr_min",
                                              "snr_max",   "crc",      "size",     "payload"};

}  // namespace

Json RxRecordMaker::member(std::string_view key) const {
  const DriverRxPacket& p = pkt_;
  if (key == "freq_hz") return p.freq_hz;
  if (key == "if_chain") return p.if_chain;
  if (key == "status") return p.status;
  if (key == "count_us") return p.count_us;
  if (key == "rf_chain") return p.rf_chain;
  if (key == "modulation") return p.modulation;
  if (key == "bandwidth") return p.bandwidth;
  if (key == "datarate") return p.datarate;
  if (key == "coderate") return p.coderate;
  if (key == "rssi") return p.rssi;
  if (key == "snr") return p.snr;
  if (key == "snr_min") return p.snr_min;
  if (key == "snr_max") return p.snr_max;
  if (key == "crc") return p.crc;
  if (key == "size") return p.size;
  if (key == "payload") return Json::bytes(p.payload);
  // Reached only by a name that none of the branches above matches.
  throw KeyError("key not found: " + std::string(key));
}

JsonObject RxRecordMaker::make() const {
  JsonObject members;
  // Exactly sixteen members, one per key.
  members.reserve(std::size(kRxRecordKeys));
  for (std::string_view key : kRxRecordKeys) members.emplace_back(std::string(key), member(key));
  return members;
}

}  // namespace velmarond
