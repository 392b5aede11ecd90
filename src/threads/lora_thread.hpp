// The "lora" thread: owns the concentrator, hands every received packet to
// "worker" as "newpkt" and transmits the packets queued by "send".
#pragma once

#include <deque>
#include <memory>
#include <optional>

#include "async/event_loop.hpp"
#include "json/json.hpp"
#include "lorawan/lorawan_region.hpp"
#include "sx1301/sx1301_conf.hpp"
#include "threadproxy.hpp"

namespace velmarond {

// Packets waiting for transmission, per queue. A full queue refuses more,
// so the radio never spends long transmitting a backlog and a refused
// sender learns it at once.
inline constexpr size_t kTxQueueLimit = 16;
// Join accepts have a queue of their own that goes first, so that a queue
// full of other downlinks neither delays nor refuses them.
inline constexpr size_t kJoinAcceptQueueLimit = 16;

// The thread's state, shared by its main loop and its action handlers.
struct Sx1301 {
  int32_t pin = 0;        // GPIO of the reset line ("BCM_PIN"), set once at start
  bool running = false;   // from a successful start until the next stop
  std::deque<LoraWanPacket> txQueue;      // oldest first
  std::deque<LoraWanPacket> joinAccepts;  // oldest first; go before txQueue
  std::shared_ptr<ThreadProxy> proxy;
  Sx1301Conf conf;        // applied at the next start
};

// A packet whose MAC header says join accept.
bool isJoinAccept(const LoraWanPacket& pkt);

namespace lora_thread {

// Applies the configuration and starts the concentrator unless it runs;
// after a failed start waits 3 s, pulses the reset line and tries again,
// for as long as it takes. Blocks the thread.
void start(Sx1301& state);
void stop(Sx1301& state);
// Stop, a 1 s pause (the loop goes on), start.
Future<void> restart(std::shared_ptr<Sx1301> state);
// Replaces the configuration with the document's "SX1301_conf" when that
// decodes; otherwise fails and leaves it as it was.
void reload(Sx1301& state, const Json& document);
// Appends a packet to its queue; false when that queue is full.
bool enqueue(Sx1301& state, LoraWanPacket pkt);
// Takes the next packet to transmit: the oldest join accept, else the
// oldest other packet.
std::optional<LoraWanPacket> next(Sx1301& state);
// Hands one packet to the concentrator; true when it took it (the
// transmitter is busy until it reports free). Failures are only logged.
bool transmit(const LoraWanPacket& pkt);

}  // namespace lora_thread

// Asks "main" for the configuration, starts the concentrator, then loops
// forever; each pass starts at most one transmission, when the transmitter
// is free, and then receives.
Future<void> loraMainAsync(std::shared_ptr<Sx1301> state);

// The "lora" thread's procedure; never returns.
[[noreturn]] void loraMain(std::shared_ptr<ThreadProxy> proxy);

}  // namespace velmarond
