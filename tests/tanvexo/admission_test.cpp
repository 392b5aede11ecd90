#include "tanvexo/admission.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "errors.hpp"

namespace velmarond {
namespace {

// Connections as the listener holds them, with the process's descriptors
// played by numbers: those of the rest of the program, the limit and the
// clock.
class AdmissionTest : public ::testing::Test {
 protected:
  struct Conn {
    Admission::Descriptor fd;
    std::unique_ptr<Admission::Seat> seat;
    bool shut = false;
  };

  std::shared_ptr<Admission> make(size_t perClient, size_t reserve = 5, int64_t recountMs = 1000,
                                  size_t waitingPerClient = SIZE_MAX, size_t waiting = SIZE_MAX) {
    DescriptorProbe probe;
    probe.countOpen = [this]() -> std::optional<size_t> {
      ++counts;
      if (uncountable) return std::nullopt;
      return others + (admission ? admission->held() : 0);
    };
    probe.limit = [this] { return limit; };
    probe.nowMs = [this] { return now; };
    admission = std::make_shared<Admission>(AdmissionLimits{.placesPerClient = perClient,
                                                            .waitingPerClient = waitingPerClient,
                                                            .waiting = waiting,
                                                            .reserve = reserve,
                                                            .recountMs = recountMs},
                                            probe);
    return admission;
  }

  // A connection accepted from address.
  std::shared_ptr<Conn> accept(const std::string& address) {
    auto c = std::make_shared<Conn>();
    c->fd = admission->hold();
    Conn* raw = c.get();
    c->seat = admission->admit(address, [raw] {
      raw->shut = true;
      raw->fd.release();
    });
    conns.push_back(c);
    return c;
  }

  // A connection accepted as the listener takes one: room made first.
  std::shared_ptr<Conn> arrive(const std::string& address) {
    EXPECT_TRUE(admission->makeRoom());
    return accept(address);
  }

  // A connection that ends by itself (served, or its client went away).
  static void end(const std::shared_ptr<Conn>& c) {
    c->seat.reset();
    c->fd.release();
  }

  static bool placed(const std::shared_ptr<Conn>& c) { return c->seat->turn().finished() && !c->seat->turn().failed(); }

  std::shared_ptr<Admission> admission;
  std::vector<std::shared_ptr<Conn>> conns;
  size_t others = 10;
  size_t limit = 0;
  int64_t now = 0;
  int counts = 0;
  bool uncountable = false;
};

TEST_F(AdmissionTest, AnAddressOverItsPlacesWaitsAndGetsThemInArrivalOrder) {
  make(2);
  auto a1 = accept("10.0.0.1");
  auto a2 = accept("10.0.0.1");
  auto a3 = accept("10.0.0.1");
  auto a4 = accept("10.0.0.1");
  auto b1 = accept("10.0.0.2");
  EXPECT_TRUE(placed(a1) && placed(a2) && placed(b1));
  EXPECT_FALSE(a3->seat->turn().finished());
  EXPECT_FALSE(a4->seat->turn().finished());
  EXPECT_TRUE(a1->seat->othersWait());
  EXPECT_FALSE(b1->seat->othersWait());

  end(a2);
  EXPECT_TRUE(placed(a3));
  EXPECT_FALSE(a4->seat->turn().finished());
  end(a1);
  EXPECT_TRUE(placed(a4));
  EXPECT_FALSE(a3->seat->othersWait());
  // Every place is back once they have all ended: a new one is placed.
  end(a3);
  end(a4);
  EXPECT_TRUE(placed(accept("10.0.0.1")));
}

TEST_F(AdmissionTest, AClientIsAnIPv4AddressOrAnIPv6Slash64WhateverItsScope) {
  make(2);
  struct Step {
    const char* from;
    bool placed;
  } steps[] = {
      {"2001:db8:1:2::1", true},       {"2001:db8:1:2::ffff", true},  {"2001:db8:1:2:abcd::3", false},
      {"2001:db8:1:3::1", true},       {"fe80::2%lo", true},          {"fe80::3%eth0", true},
      {"fe80::4%lo", false},           {"10.0.0.1", true},            {"::ffff:10.0.0.1", true},
      {"::ffff:10.0.0.1", false},      {"10.0.0.2", true},
  };
  for (const Step& step : steps) EXPECT_EQ(placed(accept(step.from)), step.placed) << step.from;
}

TEST_F(AdmissionTest, AClientsWaitingConnectionsAreBoundedTheLongestWaitingClosedFirst) {
  make(1, 5, 1000, 3);
  auto served = accept("2001:db8:1:2::1");
  std::vector<std::shared_ptr<Conn>> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(accept("2001:db8:1:2::" + std::to_string(i + 2)));
  auto other = accept("2001:db8:1:3::1");
  auto otherWaiting = accept("2001:db8:1:3::2");
  for (const auto& w : waiting) EXPECT_FALSE(w->shut);
  // One more of the client: its longest waiting goes, no other.
  auto newest = accept("2001:db8:1:2::9");
  EXPECT_TRUE(waiting[0]->shut);
  EXPECT_TRUE(waiting[0]->seat->turn().failed());
  for (const auto& c : {served, waiting[1], waiting[2], newest, other, otherWaiting}) EXPECT_FALSE(c->shut);
  // The places go to the others in their order.
  end(waiting[0]);
  end(served);
  EXPECT_TRUE(placed(waiting[1]));
  EXPECT_FALSE(newest->seat->turn().finished());
}

TEST_F(AdmissionTest, ConnectionsWaitingForARequestAreBoundedInTotalTheIdleFirstThenTheLongestWaiting) {
  make(1, 5, 1000, SIZE_MAX, 4);
  // Busy connections are not waiting: they never count nor are closed.
  auto busy = arrive("10.0.0.1");
  busy->seat->busy();
  auto headOld = arrive("10.0.0.2");
  auto waiter = arrive("10.0.0.1");  // waits for busy's place
  auto idle = arrive("10.0.0.3");
  idle->seat->idle();
  auto headNew = arrive("10.0.0.4");
  EXPECT_EQ(admission->waiting(), 4u);
  for (const auto& c : conns) EXPECT_FALSE(c->shut);
  auto next = arrive("10.0.0.5");
  EXPECT_TRUE(idle->shut);
  arrive("10.0.0.6");
  EXPECT_TRUE(headOld->shut);
  arrive("10.0.0.7");
  EXPECT_TRUE(waiter->shut);
  EXPECT_TRUE(waiter->seat->turn().failed());
  EXPECT_FALSE(headNew->shut || next->shut || busy->shut);
  EXPECT_EQ(admission->waiting(), 4u);

  // A crowd of clients, each of its own /64, takes no more.
  for (int i = 0; i < 10000; ++i) {
    char address[40];
    std::snprintf(address, sizeof address, "2001:db8:%x:%x::1", i / 0x10000, i % 0x10000);
    arrive(address);
    ASSERT_LE(admission->waiting(), 4u);
  }
  size_t open = 0;
  for (size_t i = 0; i < conns.size(); ++i) open += conns[i]->shut ? 0 : 1;
  EXPECT_EQ(open, 5u);  // the busy one, and the newest four
  for (size_t i = conns.size() - 4; i < conns.size(); ++i) EXPECT_FALSE(conns[i]->shut);
  EXPECT_FALSE(busy->shut);
}

TEST_F(AdmissionTest, AWaiterThatGivesUpIsPassedOver) {
  make(1);
  auto held = accept("10.0.0.1");
  auto late = accept("10.0.0.1");
  auto next = accept("10.0.0.1");
  late->seat->giveUp();
  EXPECT_TRUE(late->seat->turn().failed());
  end(held);
  EXPECT_TRUE(placed(next));
}

TEST_F(AdmissionTest, AWebsocketLeavesItsPlaceToTheNextOfItsAddress) {
  make(1);
  auto feed = accept("10.0.0.1");
  auto waiting = accept("10.0.0.1");
  feed->seat->busy();
  feed->seat->leave();
  EXPECT_TRUE(placed(waiting));
  // It stands nowhere any more: a shortage never closes it.
  limit = 1;
  waiting->seat->busy();
  EXPECT_FALSE(admission->makeRoom());
  EXPECT_FALSE(feed->shut);
  // Its end gives nothing back twice.
  end(feed);
  end(waiting);
  EXPECT_TRUE(placed(accept("10.0.0.1")));
}

TEST_F(AdmissionTest, ANewcomerOverItsPlacesTakesThatOfItsAddressLongestIdle) {
  make(3);
  auto other = accept("10.0.0.2");
  other->seat->idle();
  auto a1 = accept("10.0.0.1");
  auto a2 = accept("10.0.0.1");
  auto a3 = accept("10.0.0.1");
  a2->seat->idle();
  a1->seat->idle();
  auto a4 = accept("10.0.0.1");
  EXPECT_TRUE(a2->shut);
  EXPECT_FALSE(a1->shut);
  EXPECT_FALSE(other->shut);
  end(a2);
  EXPECT_TRUE(placed(a4));
}

TEST_F(AdmissionTest, ShortOfDescriptorsTheIdleGoFirstThenThoseWaitingLongestForAHead) {
  make(2, 5);
  limit = 30;
  std::vector<std::shared_ptr<Conn>> busy;
  for (const char* from : {"10.0.0.9", "10.0.0.9", "10.0.0.8"}) {
    busy.push_back(accept(from));
    busy.back()->seat->busy();
  }
  auto headOld = accept("10.0.0.1");         // sends its head slowly
  auto waiter = accept("10.0.0.9");          // over its address's places
  auto idleOld = accept("10.0.0.2");
  auto headNew = accept("10.0.0.3");
  auto idleNew = accept("10.0.0.4");
  idleOld->seat->idle();
  idleNew->seat->idle();
  // A kept-alive connection whose next request began waits for its head
  // from then on.
  auto resumed = accept("10.0.0.5");
  resumed->seat->idle();
  resumed->seat->readingHead();
  ASSERT_EQ(admission->held(), 9u);

  struct Step {
    size_t limit;
    std::vector<std::shared_ptr<Conn>> closed;  // in addition to earlier steps
  } steps[] = {
      {25, {}},                  // 10 + 9 + 5 < 25: room as it is
      {24, {idleOld}},           // one closed: the idle one waiting longest
      {23, {idleNew}},
      {22, {headOld}},           // then the longest waiting for a head
      {21, {waiter}},            // its wait for a place counts as such a wait
      {19, {headNew, resumed}},  // oldest first, whatever their kind of head
  };
  std::vector<std::shared_ptr<Conn>> closed;
  for (const Step& step : steps) {
    limit = step.limit;
    now += 1000;  // counted again each time
    EXPECT_TRUE(admission->makeRoom()) << "limit " << step.limit;
    closed.insert(closed.end(), step.closed.begin(), step.closed.end());
    for (const auto& c : conns) {
      bool expected = std::find(closed.begin(), closed.end(), c) != closed.end();
      EXPECT_EQ(c->shut, expected) << "limit " << step.limit << ", connection " << (&c - conns.data());
    }
  }
  EXPECT_TRUE(waiter->seat->turn().failed());
  // Only busy ones are left: they are never closed, and there is no room.
  limit = 17;
  now += 1000;
  EXPECT_FALSE(admission->makeRoom());
  for (const auto& c : busy) EXPECT_FALSE(c->shut);
}

TEST_F(AdmissionTest, TheReserveStaysFreeBelowTheLimit) {
  make(100, 5);
  limit = 20;
  // 10 of the program's own: 4 more connections leave 5 free below 20.
  for (int i = 0; i < 4; ++i) accept("10.0.0.1")->seat->busy();
  EXPECT_TRUE(admission->makeRoom());
  accept("10.0.0.1")->seat->busy();
  EXPECT_FALSE(admission->makeRoom());
  end(conns.back());
  EXPECT_TRUE(admission->makeRoom());
  // Without a limit there is always room.
  limit = 0;
  now += 1000;
  for (int i = 0; i < 50; ++i) accept("10.0.0.1")->seat->busy();
  EXPECT_TRUE(admission->makeRoom());
}

TEST_F(AdmissionTest, TheProcessIsCountedOncePerPeriodAndWhenAskedBetween) {
  make(1000, 5, 1000);
  limit = 100;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(admission->makeRoom() || i >= 85) << i;
    accept("10.0.0." + std::to_string(i % 50))->seat->busy();
    now += 1;
  }
  // One count at the first check, and one when the period had passed.
  EXPECT_EQ(counts, 1);
  // Between counts, descriptors opened elsewhere are not seen...
  for (const auto& c : conns) end(c);
  others = 95;
  EXPECT_TRUE(admission->makeRoom());
  // ...until the next count, or one asked for (after the system refused a
  // descriptor).
  admission->recount();
  EXPECT_EQ(counts, 2);
  EXPECT_FALSE(admission->makeRoom());
  others = 10;
  now += 1000;
  EXPECT_TRUE(admission->makeRoom());
  EXPECT_EQ(counts, 3);
}

TEST_F(AdmissionTest, AProcessThatCannotBeCountedIsTakenToBeAtItsLimit) {
  make(100, 5);
  limit = 50;
  std::vector<std::shared_ptr<Conn>> heads;
  for (int i = 0; i < 8; ++i) heads.push_back(accept("10.0.0.1"));
  uncountable = true;
  admission->recount();
  // Room made for the reserve, and one more: the oldest closed first.
  EXPECT_TRUE(admission->makeRoom());
  for (size_t i = 0; i < heads.size(); ++i) EXPECT_EQ(heads[i]->shut, i < 6) << i;
  // Counted again once it can be, the truth holds.
  uncountable = false;
  admission->recount();
  EXPECT_EQ(admission->open(), others + 2);
}

TEST_F(AdmissionTest, TheEndOfACrowdIsToldOnceItHasShrunkToAQuarter) {
  make(Admission::kCrowd * 4);
  int told = 0;
  admission->onCrowdGone([&told] { ++told; });
  // A small number of connections coming and going is no crowd.
  for (size_t i = 0; i < Admission::kCrowd - 1; ++i) accept("10.0.0.1");
  for (const auto& c : conns) end(c);
  EXPECT_EQ(told, 0);
  conns.clear();
  for (size_t i = 0; i < Admission::kCrowd * 4; ++i) accept("10.0.0." + std::to_string(i % 200));
  size_t ended = 0;
  for (; told == 0 && ended < conns.size(); ++ended) end(conns[ended]);
  EXPECT_EQ(told, 1);
  EXPECT_EQ(admission->held(), Admission::kCrowd);
  for (; ended < conns.size(); ++ended) end(conns[ended]);
  // The quarter of the last peak: told again on the way down.
  EXPECT_EQ(told, 2);
}

// The end of a crowd is told as descriptors are released, from destructors
// too: a failure of what is told (memory ran out) is logged there, never
// passed on, and the count stays right.
TEST_F(AdmissionTest, AFailureAtTheEndOfACrowdIsLoggedAndGoesNoFurther) {
  make(Admission::kCrowd * 4);
  admission->onCrowdGone([] { throw ResourceExhaustedError("out of memory"); });
  for (size_t i = 0; i < Admission::kCrowd; ++i) accept("10.0.0." + std::to_string(i % 200));
  ::testing::internal::CaptureStdout();
  // Every connection's seat and descriptor end by their destructors.
  conns.clear();
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(admission->held(), 0u);
  EXPECT_THAT(log, ::testing::StartsWith("memory left by a crowd of connections not handed back: out of memory"));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

}  // namespace
}  // namespace velmarond
