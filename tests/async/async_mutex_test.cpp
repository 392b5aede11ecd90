#include "async/async_mutex.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.hpp"

namespace velmarond {
namespace {

// Holds the lock across a wait, writing its name as it takes and drops the
// lock; a holder that fails drops it on the way out.
Future<void> holder(AsyncMutex& mutex, std::string& trace, std::string name, bool fail) {
  Future<AsyncMutex::GuardRef> locking = mutex.lock();
  AsyncMutex::GuardRef held = co_await locking;
  trace += "<" + name;
  co_await sleepAsync(5);
  if (fail) throw ValueError("failed while holding");
  trace += name + ">";
}

TEST(AsyncMutex, HoldersRunOneAfterAnotherInTheirOrderEvenWhenOneFails) {
  AsyncMutex mutex;
  std::string trace;
  Future<void> a = holder(mutex, trace, "a", false);
  Future<void> b = holder(mutex, trace, "b", true);
  Future<void> c = holder(mutex, trace, "c", false);
  // The first takes the lock at once; the others wait without holding up
  // the loop.
  EXPECT_EQ(trace, "<a");
  ASSERT_TRUE(testing::runLoopUntil([&] { return a.finished() && b.finished() && c.finished(); }));
  EXPECT_EQ(trace, "<aa><b<cc>");
  EXPECT_THROW(b.read(), ValueError);
  // Free again once every guard is gone.
  Future<AsyncMutex::GuardRef> again = mutex.lock();
  EXPECT_TRUE(again.finished());
}

}  // namespace
}  // namespace velmarond
