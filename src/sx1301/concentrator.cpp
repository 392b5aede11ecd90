#include "sx1301/concentrator.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "errors.hpp"

namespace velmarond {

int32_t loraStart() { return loragw.lgw_start(); }

void loraStop() { loragw.lgw_stop(); }

int32_t loraSend(const lgw_pkt_tx_s& pkt) { return loragw.lgw_send(pkt); }

void loraStatus(uint8_t select, uint8_t* code) { loragw.lgw_status(select, code); }

int32_t loraRecv(uint8_t maxCount, DriverRxPacket* pkts) { return loragw.lgw_receive(maxCount, pkts); }

std::string gpioDir() {
  const char* dir = std::getenv("VELMAROND_GPIO_DIR");
  return dir ? dir : "/sys/class/gpio";
}

namespace {

// Opens (creating or truncating), writes and closes. Errors that show only
// when the buffered text reaches the kernel at close are not errors here:
// the export of a pin that is already exported fails that way.
void writeGpioFile(const std::string& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) throw IOError("cannot open file: " + path);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

void pause100ms() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

}  // namespace

void loraHardReset(int32_t pin) {
  const std::string dir = gpioDir();
  const std::string pinText = std::to_string(pin);
  const std::string value = dir + "/gpio" + pinText + "/value";
  writeGpioFile(dir + "/export", pinText);
  writeGpioFile(dir + "/gpio" + pinText + "/direction", "out");
  writeGpioFile(value, "0");
  pause100ms();
  writeGpioFile(value, "1");
  pause100ms();
  writeGpioFile(value, "0");
  pause100ms();
  writeGpioFile(dir + "/unexport", pinText);
  pause100ms();
}

}  // namespace velmarond
