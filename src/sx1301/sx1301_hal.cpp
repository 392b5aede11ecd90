#include "sx1301/sx1301_hal.hpp"

#include "dynlib.hpp"

namespace velmarond {

LoragwEntryPoints loragw{};

namespace {

template <class Fn>
void bind(void* lib, Fn& slot, const char* name) {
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

Json toJson(const DriverRxPacket& pkt) {
  return Json::object({
      {"freq_hz", pkt.freq_hz},
      {"if_chain", pkt.if_chain},
      {"status", pkt.status},
      {"count_us", pkt.count_us},
      {"rf_chain", pkt.rf_chain},
      {"modulation", pkt.modulation},
      {"bandwidth", pkt.bandwidth},
      {"datarate", pkt.datarate},
      {"coderate", pkt.coderate},
      {"rssi", pkt.rssi},
      {"snr", pkt.snr},
      {"snr_min", pkt.snr_min},
      {"snr_max", pkt.snr_max},
      {"crc", pkt.crc},
      {"size", pkt.size},
      {"payload", Json::bytes(pkt.payload)},
  });
}

}  // namespace velmarond
