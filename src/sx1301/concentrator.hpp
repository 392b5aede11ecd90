// Thin wrappers over the concentrator library, and the concentrator's reset
// line. Only the "lora" thread calls these; every call blocks it.
#pragma once

#include <cstdint>
#include <string>

#include "sx1301/sx1301_hal.hpp"

namespace velmarond {

int32_t loraStart();
void loraStop();
int32_t loraSend(const lgw_pkt_tx_s& pkt);
void loraStatus(uint8_t select, uint8_t* code);
int32_t loraRecv(uint8_t maxCount, DriverRxPacket* pkts);

// The sysfs GPIO directory: "/sys/class/gpio", or VELMAROND_GPIO_DIR when set.
std::string gpioDir();

// Pulses the concentrator's reset line (GPIO pin): export, direction "out",
// value 0, 1, 0 with 100 ms pauses, unexport, 100 ms. Blocks about 400 ms.
// A file that cannot be opened raises an IOError naming its path.
void loraHardReset(int32_t pin);

}  // namespace velmarond
