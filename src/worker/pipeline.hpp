// The worker's reaction to one classified packet: its log line, the device
// decoders, the join answer and the uplink counter.
#pragma once

#include "async/event_loop.hpp"
#include "json/json.hpp"
#include "worker/rx_packet.hpp"
#include "worker/worker_context.hpp"

namespace velmarond {

// The log line of the packet, the door-sense and climate readings, the join
// answer (two hand-overs to "lora", 5 s after the line and 6 s after the
// first) and the uplink counter. The result is the content of the packet's
// report (an empty object when nothing was decoded).
Future<Json> processRxPacket(WorkerContextRef ctx, RxPacket pkt);

}  // namespace velmarond
