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
#include "utils/http_client_pool.hpp"
#include "worker/rx_packet.hpp"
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

// The worker's reaction to one classified packet: its log line, the device
// decoders, the join answer (two hand-overs to "lora", 5 s after the line and
// 6 s after the first) and the uplink counter. The result is the content of
// the packet's report (an empty object when nothing was decoded).
Future<Json> processRxPacket(WorkerContextRef ctx, RxPacket pkt);

// The whole road of one "newpkt" message: classification, pipeline, every
// forward in list order (UDP awaited, HTTP started without waiting) and the
// report to "web". Lets no error escape; completes with null.
Future<Json> handleNewPkt(WorkerContextRef ctx, std::shared_ptr<HttpClientPool> pool, Json msg);

// The replies of "listForwards" and "listSession".
Json handleListForwards(const WorkerContext& ctx);
Json handleListSession(const WorkerContext& ctx);
// "addSession": a personalised session from a request; false (with the
// error's message logged) on any failure.
bool handleAddSession(WorkerContext& ctx, const Json& req);
// "deleteSession": nothing for an empty or missing "devAddr"; ValueError for
// a text that is not 8 hex digits.
void handleDeleteSession(WorkerContext& ctx, const Json& req);

// Registers the worker's actions in their order, making the HTTP client pool
// (three clients) on the way.
void registerWorkerActions(std::shared_ptr<ThreadProxy> proxy, WorkerContextRef ctx,
                           std::shared_ptr<HttpClientPool>& pool);

// The sessions kept across restarts, in the working directory beside the
// account store.
inline constexpr const char* kSessionStorePath = "velmarond-sessions.sqlite3";

// Start-up: asks "main" for the configuration, builds the context, restores
// the stored sessions under the configured ones, builds the forwards and
// registers the actions.
Future<void> workerMainAsync(std::shared_ptr<ThreadProxy> proxy,
                             std::string sessionStorePath = kSessionStorePath);

// The thread procedure; never returns.
[[noreturn]] void workerMain(std::shared_ptr<ThreadProxy> proxy);

}  // namespace velmarond
