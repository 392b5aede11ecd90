// Upstream forwarding of one received packet: the PUSH_DATA datagram of the
// UDP packet-forwarder protocol, the packet report (the HTTP body and the
// "web" feed), and the road through every configured forward.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "async/event_loop.hpp"
#include "json/json.hpp"
#include "lorawan/lorawan_utils.hpp"
#include "sx1301/sx1301_hal.hpp"
#include "utils/http_client_pool.hpp"
#include "worker/worker_context.hpp"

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

// A forward whose server name does not resolve says so at most this often.
inline constexpr int64_t kResolveFailureLogIntervalMs = 5'000;

// Sends the packet to every forward of the list, in order: each UDP datagram
// awaited, each HTTP upload (the report as its body) started on the pool and
// not awaited. A forward that fails logs its failure and the others go on;
// nothing escapes. An upload fails on any answer but a 2xx one; its line,
// "<method> to <url> failed: <reason>", is condensed per forward. The caller
// keeps report alive until the future finishes.
Future<void> forwardPacket(WorkerContextRef ctx, std::shared_ptr<HttpClientPool> pool,
                           std::vector<ForwardConf> forwards, DriverRxPacket rec, const Json& report, int64_t stamp);

}  // namespace velmarond
