#include "threads/lora_thread.hpp"

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <thread>

#include "log.hpp"
#include "sx1301/concentrator.hpp"

namespace velmarond {

namespace {

constexpr int kStoppedWaitMs = 300;
constexpr int kIdleWaitMs = 3;
constexpr int kRestartPauseMs = 1000;
constexpr auto kStartRetryPause = std::chrono::milliseconds(3000);
// After a failed receive call the next one waits this long, so that a
// failing library is not called in a tight loop.
constexpr auto kRecvErrorPause = std::chrono::milliseconds(100);
constexpr uint8_t kRecvBatch = 16;

Future<Json> readyNull() { return readyFuture(Json(nullptr)); }

Future<Json> restartAndAnswer(std::shared_ptr<Sx1301> state) {
  Future<void> restarting = lora_thread::restart(state);
  co_await restarting;
  co_return Json(nullptr);
}

}  // namespace

namespace lora_thread {

void start(Sx1301& state) {
  if (state.running) return;
  apply(state.conf);
  while (loraStart() != 0) {
    logLine("ERROR: failed to start concentrator. Retry in 3 seconds...");
    std::this_thread::sleep_for(kStartRetryPause);
    loraHardReset(state.pin);
  }
  state.running = true;
  logLine("INFO: concentrator started");
}

void stop(Sx1301& state) {
  state.running = false;
  loraStop();
  logLine("INFO: concentrator stopped");
}

Future<void> restart(std::shared_ptr<Sx1301> state) {
  stop(*state);
  Future<void> pause = sleepAsync(kRestartPauseMs);
  co_await pause;
  start(*state);
}

void reload(Sx1301& state, const Json& document) { state.conf = parseSx1301Conf(document.find("SX1301_conf")); }

}  // namespace lora_thread

Future<void> loraMainAsync(std::shared_ptr<Sx1301> state) {
  Future<Json> asking = state->proxy->ask("main", "conf", nullptr);
  Json document = co_await asking;
  const Json* section = document.find("SX1301_conf");
  state->pin = getInt(section ? section->find("BCM_PIN") : nullptr, 17);
  state->conf = parseSx1301Conf(section);
  lora_thread::start(*state);

  auto buffer = std::make_unique<std::array<DriverRxPacket, kRecvBatch>>();
  std::memset(buffer->data(), 0, sizeof(*buffer));
  int64_t recvResumeAt = steadyMs();
  // The concentrator has nothing to wait on: an idle radio looks again after
  // this wait, hundreds of times a second, so it is the cheapest one we have.
  PollTimer idleWait(EventLoop::current().io(), std::chrono::milliseconds(kIdleWaitMs));
  // The radio keeps receiving while a packet is on air: the transmitter is
  // asked whether it is free on each pass, and a pass starts at most one
  // transmission, so a queue of downlinks never holds received packets back
  // for longer than one of them takes.
  // A transmitter that never reports free again would hold every later
  // downlink back: past its allowance the loop logs it and sends on.
  bool transmitting = false;
  int64_t txSentAt = steadyMs();
  int64_t txAllowanceMs = 0;
  for (;;) {
    if (!state->running) {
      Future<void> pause = sleepAsync(kStoppedWaitMs);
      co_await pause;
      continue;
    }
    if (transmitting) {
      uint8_t status = 0;
      loraStatus(TX_STATUS_SELECT, &status);
      transmitting = status != TX_FREE;
      if (transmitting && steadyMs() - txSentAt >= txAllowanceMs) {
        logLine("ERROR: transmitter still busy after " + std::to_string(txAllowanceMs) + " ms, sending goes on");
        transmitting = false;
      }
    }
    if (!transmitting) {
      if (std::optional<LoraWanPacket> pkt = state->txQueue.next()) {
        transmitting = transmit(*pkt);
        txSentAt = steadyMs();
        txAllowanceMs = std::chrono::duration_cast<std::chrono::milliseconds>(txBusyAllowance(*pkt)).count();
      }
    }
    // Nothing to do at once: wait a little before the next pass.
    const bool idle = transmitting || state->txQueue.empty();
    if (steadyMs() < recvResumeAt) {
      co_await idleWait;
      continue;
    }
    const int32_t n = loraRecv(kRecvBatch, buffer->data());
    if (n < 0) {
      logLine("failed to fetch packets, restarting");
      recvResumeAt = steadyMs() + kRecvErrorPause.count();
      continue;
    }
    if (n == 0) {
      if (idle) co_await idleWait;
      continue;
    }
    for (int32_t i = 0; i < n && i < kRecvBatch; i++) {
      // A packet that cannot be handed over costs that packet, never the
      // radio's loop.
      try {
        // The future is made before it is awaited (see async/event_loop.hpp).
        Future<void> handedOver = state->proxy->send("worker", "newpkt", toJson((*buffer)[static_cast<size_t>(i)]));
        co_await handedOver;
      } catch (...) {
        logLine(logTime() + " packet dropped: " + describeError(std::current_exception()));
      }
    }
  }
}

void loraMain(std::shared_ptr<ThreadProxy> proxy) {
  logLine("LoRa thread started threadId=" + std::to_string(gettid()));
  auto state = std::make_shared<Sx1301>();
  state->proxy = proxy;

  proxy->on("restart", [state](Json) { return restartAndAnswer(state); });
  proxy->on("reload", [state](Json payload) {
    // A one-way message: its failures must not escape the handler.
    try {
      lora_thread::reload(*state, payload);
    } catch (const std::exception& e) {
      logLine(e.what());
    }
    return readyNull();
  });
  proxy->on("stop", [state](Json) {
    lora_thread::stop(*state);
    return readyNull();
  });
  proxy->on("send", [state](Json payload) -> Future<Json> {
    // Asked, the sender learns whether the packet was queued; sent one-way,
    // a packet that cannot be queued is logged and dropped, since nothing
    // may escape a one-way message's handler.
    const bool asked = state->proxy->handlingRequest();
    try {
      if (state->txQueue.enqueue(toLoraWanPacket(payload))) return readyNull();
      if (asked) return failedFuture<Json>(std::make_exception_ptr(TxQueueFullError()));
      logLine("ERROR: transmit queue full, packet dropped");
    } catch (...) {
      if (asked) return failedFuture<Json>(std::current_exception());
      logLine("packet not queued: " + describeError(std::current_exception()));
    }
    return readyNull();
  });

  spawn(proxy->poll());
  spawn(loraMainAsync(state));
  EventLoop::current().runForever();
}

}  // namespace velmarond
