// The "worker" thread: classifies, answers, decodes and forwards every
// received packet, and serves the session and forward requests of the web
// service.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "async.hpp"
#include "json.hpp"
#include "lorawan/lorawan_utils.hpp"
#include "sx1301/sx1301_hal.hpp"
#include "threadproxy.hpp"

namespace velmarond {

// The PUSH_DATA datagram (protocol version 2) of one record for one gateway
// id: version, token (least significant byte first), identifier 0, the id,
// then {"rxpk":[{...}]}. ValueError "Unknown modulation <code>" for a
// modulation other than LoRa or FSK; RangeError for a size above 256.
std::string udpEncode(const Eui& gatewayId, const DriverRxPacket& rec, uint16_t token);
// The same with a random token.
std::string udpEncode(const Eui& gatewayId, const DriverRxPacket& rec);

// The report of one packet: "timestamp" (millisecond UTC text of nanos), the
// eleven radio members of the "newpkt" message as they came, "payload" in
// hex and the decoded content.
Json packetReport(int64_t nanos, const Json& msg, const DriverRxPacket& rec, const Json& content);

// The thread procedure; never returns.
[[noreturn]] void workerMain(std::shared_ptr<ThreadProxy> proxy);

}  // namespace velmarond
