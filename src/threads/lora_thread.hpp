// The "lora" thread: owns the concentrator, hands every received packet to
// "worker" as "newpkt" and transmits the packets queued by "send".
#pragma once

#include <memory>

#include "async/event_loop.hpp"
#include "json/json.hpp"
#include "radio/tx_queue.hpp"
#include "sx1301/sx1301_conf.hpp"
#include "threadproxy.hpp"

namespace velmarond {

// The thread's state, shared by its main loop and its action handlers.
struct Sx1301 {
  int32_t pin = 0;        // GPIO of the reset line ("BCM_PIN"), set once at start
  bool running = false;   // from a successful start until the next stop
  TxQueue txQueue;
  std::shared_ptr<ThreadProxy> proxy;
  Sx1301Conf conf;        // applied at the next start
};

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

}  // namespace lora_thread

// Asks "main" for the configuration, starts the concentrator, then loops
// forever; each pass starts at most one transmission, when the transmitter
// is free, and then receives.
Future<void> loraMainAsync(std::shared_ptr<Sx1301> state);

// The "lora" thread's procedure; never returns.
[[noreturn]] void loraMain(std::shared_ptr<ThreadProxy> proxy);

}  // namespace velmarond
