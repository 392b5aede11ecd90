/*
 * Holds outgoing LoRaWAN packets in two bounded FIFO queues, join-accepts apart from the rest, and
 * hands them out join-accepts first. transmit logs one packet and passes it to the concentrator;
 * txBusyAllowance derives a time from its air time, capped at kTxBusyLimit.
 */
#include "radio/tx_queue.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "log.hpp"
#include "lorawan/lorawan_packet.hpp"
#include "lorawan/lorawan_utils.hpp"
#include "sx1301/concentrator.hpp"

namespace velmarond {

bool isJoinAccept(const LoraWanPacket& pkt) {
  // An empty payload has no header byte and counts as an ordinary packet.
  return !pkt.payload.empty() && mType(pkt.payload[0]) == MType::JOIN_ACCEPT;
}

bool TxQueue::enqueue(LoraWanPacket pkt) {
  const bool join = isJoinAccept(pkt);
  std::deque<LoraWanPacket>& queue = join ? joinAccepts_ : others_;
  // A full queue refuses the packet and the caller gets false; nothing is stored.
  if (queue.size() >= (join ? kJoinAcceptQueueLimit : kTxQueueLimit)) return false;
  queue.push_back(std::move(pkt));
  return true;
}

std::optional<LoraWanPacket> TxQueue::next() {
  for (std::deque<LoraWanPacket>* queue : {&joinAccepts_, &others_}) {
    if (queue->empty()) continue;
    LoraWanPacket pkt = std::move(queue->front());
    queue->pop_front();
    return pkt;
  }
  return std::nullopt;
}

bool transmit(const LoraWanPacket& pkt) {
  logLine(logTime() + " send " + toHex(pkt.payload));
  const int32_t r = loraSend(to_lgw_pkt_tx_s(pkt));
  if (r == 0) return true;
  if (r == -1)
    logLine("ERROR: Tx failed");
  else if (r == 1)
    logLine("ERROR: Not allowed (LBT)");
  else
    logLine("ERROR: Tx failed (" + std::to_string(r) + ")");
  return false;
}

std::chrono::microseconds txBusyAllowance(const LoraWanPacket& pkt) {
  const std::chrono::microseconds onAir = timeOnAir(pkt);
  if (onAir >= kTxBusyLimit) return kTxBusyLimit;
  // Twice the air time plus one second: 200 ms on air gives 1.4 s, unless the cap is lower.
  return std::min<std::chrono::microseconds>(2 * onAir + std::chrono::seconds(1), kTxBusyLimit);
}

}  // namespace velmarond
