/*
 * Tests ThreadChannel: a channel made with 0 takes 37 messages per round and must return them in
 * send order over three rounds. A channel made with 2 refuses a third trySend.
 */
#include "async/thread_channel.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace velmarond {
namespace {

TEST(ThreadChannel, RingBufferKeepsOrderWhileGrowing) {
  ThreadChannel ch(0);
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 37; ++i) {
      auto m = std::make_unique<ThreadMessage>();
      m->callbackId = i;
      ch.sendBlocking(std::move(m));
    }
    for (int i = 0; i < 37; ++i) {
      MessagePtr m = ch.tryReceive();
      ASSERT_TRUE(m);
      EXPECT_EQ(m->callbackId, i);
    }
    EXPECT_FALSE(ch.tryReceive());
  }
}

TEST(ThreadChannel, BoundedChannelRefusesWhenFull) {
  ThreadChannel ch(2);
  for (int i = 0; i < 2; ++i) {
    auto m = std::make_unique<ThreadMessage>();
    ASSERT_TRUE(ch.trySend(m));
  }
  auto m = std::make_unique<ThreadMessage>();
  // A refused trySend does not move from the pointer, so the caller still owns the message.
  EXPECT_FALSE(ch.trySend(m));
  EXPECT_TRUE(m);  // left with the caller
}

}  // namespace
}  // namespace velmarond
