// The radio's transmit side: the queues where downlinks wait for the
// transmitter, join accepts first, each queue bounded; how a packet is
// handed to the concentrator; and how long a sent packet may keep the
// transmitter busy.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>

#include "errors.hpp"
#include "lorawan/lorawan_region.hpp"

namespace velmarond {

// Packets waiting for transmission, per queue. A full queue refuses more,
// so the radio never spends long transmitting a backlog and a refused
// sender learns it at once.
inline constexpr size_t kTxQueueLimit = 16;
// Join accepts have a queue of their own that goes first, so that a queue
// full of other downlinks neither delays nor refuses them.
inline constexpr size_t kJoinAcceptQueueLimit = 16;
// The longest a transmission may keep the transmitter from reporting free:
// more than twice the longest LoRa frame (SF12, 125 kHz, 256 bytes: 14.3 s).
inline constexpr auto kTxBusyLimit = std::chrono::microseconds(30'000'000);

class TxQueueFullError : public CatchableError {
 public:
  TxQueueFullError() : CatchableError("transmit queue full") {}
};

// A packet whose MAC header says join accept.
bool isJoinAccept(const LoraWanPacket& pkt);

class TxQueue {
 public:
  // Appends a packet to its queue; false when that queue is full.
  bool enqueue(LoraWanPacket pkt);
  // Takes the next packet to transmit: the oldest join accept, else the
  // oldest other packet.
  std::optional<LoraWanPacket> next();
  bool empty() const { return joinAccepts_.empty() && others_.empty(); }

 private:
  std::deque<LoraWanPacket> joinAccepts_;  // oldest first; go before others_
  std::deque<LoraWanPacket> others_;       // oldest first
};

// Hands one packet to the concentrator; true when it took it (the
// transmitter is busy until it reports free). Failures are only logged.
bool transmit(const LoraWanPacket& pkt);

// How long after a send the loop waits for the transmitter to report free
// before it takes it for free: twice the packet's time on air and a second.
std::chrono::microseconds txBusyAllowance(const LoraWanPacket& pkt);

}  // namespace velmarond
