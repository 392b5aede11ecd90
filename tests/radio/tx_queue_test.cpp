/*
 * Checks the downlink transmit queue and the transmitter busy allowance through their public
 * calls. One helper builds every packet, varying only the payload and the spreading factor, and
 * another empties the queue through next() so a test can compare the whole order given out. Join
 * accepts are told apart by the first payload byte and are held in a queue of their own, with its
 * own bound.
 */
#include "radio/tx_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace velmarond {
namespace {

using namespace std::chrono_literals;

// Every other field is fixed, so the queue and the allowance see only the payload and, for time on
// air, the spreading factor.
LoraWanPacket loraPacket(std::vector<uint8_t> payload, SpreadingFactor sf = SF_10) {
  return LoraWanPacket{std::move(payload), 14, 923200000, LoraParams{true, BW_125, sf, CR_4_5}};
}

// The payloads in the order the queue gives them out, until it is empty.
std::vector<std::vector<uint8_t>> drain(TxQueue& queue) {
  std::vector<std::vector<uint8_t>> out;
  while (std::optional<LoraWanPacket> pkt = queue.next()) out.push_back(pkt->payload);
  return out;
}

TEST(TxQueue, GivesJoinAcceptsFirstThenTheOthersEachOldestFirst) {
  TxQueue queue;
  EXPECT_TRUE(queue.empty());
  EXPECT_FALSE(queue.next());
  for (std::vector<uint8_t> payload : {std::vector<uint8_t>{0x60, 1}, {0x20, 1}, {0x80, 2}, {0x20, 2}, {}})
    ASSERT_TRUE(queue.enqueue(loraPacket(payload)));
  EXPECT_FALSE(queue.empty());
  // The two 0x20 packets come first, in the order they went in, and the rest follow in arrival
  // order. The empty payload comes last: with no first byte it is not a join accept.
  EXPECT_EQ(drain(queue),
            (std::vector<std::vector<uint8_t>>{{0x20, 1}, {0x20, 2}, {0x60, 1}, {0x80, 2}, {}}));
  EXPECT_TRUE(queue.empty());
}

TEST(TxQueue, EachQueueRefusesAtItsOwnBound) {
  TxQueue queue;
  for (size_t i = 0; i < kTxQueueLimit; i++)
    ASSERT_TRUE(queue.enqueue(loraPacket({0x60, static_cast<uint8_t>(i)}))) << i;
  EXPECT_FALSE(queue.enqueue(loraPacket({0x60, 0xEE})));
  // A queue full of other downlinks refuses no join accept.
  for (size_t i = 0; i < kJoinAcceptQueueLimit; i++)
    ASSERT_TRUE(queue.enqueue(loraPacket({0x20, static_cast<uint8_t>(i)}))) << i;
  EXPECT_FALSE(queue.enqueue(loraPacket({0x20, 0xEE})));
  const auto out = drain(queue);
  // Both queues were filled to their bounds and only the two refused packets are missing. Join
  // accept 0 comes out first and the newest other downlink comes out last.
  ASSERT_EQ(out.size(), kTxQueueLimit + kJoinAcceptQueueLimit);
  EXPECT_EQ(out.front(), (std::vector<uint8_t>{0x20, 0}));
  EXPECT_EQ(out.back(), (std::vector<uint8_t>{0x60, static_cast<uint8_t>(kTxQueueLimit - 1)}));
  // Taking one out makes room for one more.
  ASSERT_TRUE(queue.enqueue(loraPacket({0x60, 0xEE})));
}

TEST(TxQueue, JoinAcceptIsReadFromTheMacHeader) {
  const struct {
    std::vector<uint8_t> payload;
    bool joinAccept;
  } cases[] = {
      {{0x20}, true},
      {{0x20, 0x01, 0x02}, true},
      {{0x3F}, true},
      {{0x00}, false},
      {{0x60}, false},
      {{0x40}, false},
      {{}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isJoinAccept(loraPacket(c.payload)), c.joinAccept) << static_cast<int>(c.payload.size());
}

TEST(TxBusyAllowance, TwiceTheTimeOnAirAndASecondUpToTheLimit) {
  const struct {
    const char* what;
    LoraWanPacket pkt;
    std::chrono::milliseconds allowance;
  } cases[] = {
      {"SF10, 2 bytes (207 ms on air)", loraPacket({0x60, 0xFF}), 1413ms},
      {"SF12, 64 bytes (2.8 s on air)", loraPacket(std::vector<uint8_t>(64, 0x60), SF_12), 6586ms},
      {"the longest LoRa frame (14.3 s on air)",
       LoraWanPacket{std::vector<uint8_t>(256, 0x60), 14, 923200000, LoraParams{true, BW_125, SF_12, CR_4_8}}, 29590ms},
      {"a frame that never ends", LoraWanPacket{{0x60}, 14, 868800000, FskParams{0, 25}}, 30000ms},
  };
  for (const auto& c : cases) {
    // The allowance is twice the time on air plus one second. A time on air just under 207 ms
    // gives 1413 ms once the cast drops the fraction. The FSK case is held at 30000 ms, which must
    // not exceed kTxBusyLimit.
    const auto allowance = txBusyAllowance(c.pkt);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(allowance), c.allowance) << c.what;
    EXPECT_LE(allowance, kTxBusyLimit) << c.what;
  }
}

}  // namespace
}  // namespace velmarond
