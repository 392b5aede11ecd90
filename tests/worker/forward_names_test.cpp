#include "worker/forward_names.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace velmarond {
namespace {

namespace ip = boost::asio::ip;

// A name server that answers when the test says so, or never.
struct StandInResolver {
  struct Asked {
    std::string name;
    std::function<void(NameLookupResult)> done;
  };
  std::vector<Asked> asked;
  int64_t now = 1'000'000;
  ForwardNames names{[this](const std::string& name, std::function<void(NameLookupResult)> done) {
                       asked.push_back({name, std::move(done)});
                     },
                     [this] { return now; }};

  void answer(size_t i, const char* address) { asked.at(i).done({ip::make_address(address), {}}); }
  void fail(size_t i, const char* error) { asked.at(i).done({std::nullopt, error}); }
  std::string addressOf(const std::string& name) {
    ForwardNames::Answer a = names.address(name);
    return a.address ? a.address->to_string() : "failed: " + a.failure;
  }
};

// A silent name server costs datagrams, never a wait: each asks for the
// address and gets a failure at once; one look-up runs at a time, it is given
// up after its time limit, and the next starts only after the retry pause.
TEST(ForwardNames, ASilentNameServerFailsAtOnceWithOneLookUpAtATime) {
  StandInResolver r;
  for (int i = 0; i < 100; ++i) EXPECT_EQ(r.addressOf("ns.example"), "failed: name not resolved yet");
  EXPECT_EQ(r.asked.size(), 1u);
  r.now += kNameLookupTimeoutMs;
  const std::string timedOut =
      "failed: name look-up timed out after " + std::to_string(kNameLookupTimeoutMs) + " ms";
  EXPECT_EQ(r.addressOf("ns.example"), timedOut);
  r.now += kNameRetryMs - 1;
  EXPECT_EQ(r.addressOf("ns.example"), timedOut);
  EXPECT_EQ(r.asked.size(), 1u);
  r.now += 1;
  EXPECT_EQ(r.addressOf("ns.example"), timedOut);
  ASSERT_EQ(r.asked.size(), 2u);
  // The abandoned look-up's late answer goes nowhere; the running one counts.
  r.answer(0, "192.0.2.1");
  EXPECT_EQ(r.addressOf("ns.example"), timedOut);
  r.answer(1, "192.0.2.2");
  EXPECT_EQ(r.addressOf("ns.example"), "192.0.2.2");
}

// An address found serves for kNameReuseMs without a look-up; then it serves
// on while the name is looked up again in the background, and as long as
// look-ups fail.
TEST(ForwardNames, AnAddressIsReusedAndRefreshedInTheBackground) {
  StandInResolver r;
  r.names.keepOnly({"up.example"});
  ASSERT_EQ(r.asked.size(), 1u);
  EXPECT_EQ(r.asked[0].name, "up.example");
  r.answer(0, "2001:db8::1");
  for (int i = 0; i < 100; ++i) EXPECT_EQ(r.addressOf("up.example"), "2001:db8::1");
  r.now += kNameReuseMs - 1;
  EXPECT_EQ(r.addressOf("up.example"), "2001:db8::1");
  EXPECT_EQ(r.asked.size(), 1u);
  r.now += 1;
  EXPECT_EQ(r.addressOf("up.example"), "2001:db8::1");
  ASSERT_EQ(r.asked.size(), 2u);
  r.fail(1, "Temporary failure in name resolution");
  EXPECT_EQ(r.addressOf("up.example"), "2001:db8::1");
  r.now += kNameRetryMs;
  EXPECT_EQ(r.addressOf("up.example"), "2001:db8::1");
  ASSERT_EQ(r.asked.size(), 3u);
  r.answer(2, "192.0.2.7");
  EXPECT_EQ(r.addressOf("up.example"), "192.0.2.7");
}

// A name that does not exist says why, and is asked again only after the
// retry pause.
TEST(ForwardNames, AFailedLookUpGivesItsReasonAndWaitsToRetry) {
  StandInResolver r;
  EXPECT_EQ(r.addressOf("gone.example"), "failed: name not resolved yet");
  r.fail(0, "Name or service not known");
  for (int i = 0; i < 10; ++i) EXPECT_EQ(r.addressOf("gone.example"), "failed: Name or service not known");
  EXPECT_EQ(r.asked.size(), 1u);
  r.now += kNameRetryMs;
  r.addressOf("gone.example");
  EXPECT_EQ(r.asked.size(), 2u);
}

// A reload forgets the names no longer configured and starts the new ones.
TEST(ForwardNames, KeepOnlyForgetsTheOthersAndStartsTheNew) {
  StandInResolver r;
  r.names.keepOnly({"a.example"});
  r.answer(0, "192.0.2.1");
  r.names.keepOnly({"a.example", "b.example"});
  ASSERT_EQ(r.asked.size(), 2u);
  EXPECT_EQ(r.asked[1].name, "b.example");
  r.names.keepOnly({"b.example"});
  EXPECT_EQ(r.addressOf("a.example"), "failed: name not resolved yet");
  EXPECT_EQ(r.asked.size(), 3u);
}

// An answer may come from any thread, as the system's look-ups do.
TEST(ForwardNames, AnswersFromAnotherThread) {
  std::vector<std::thread> threads;
  ForwardNames names([&threads](const std::string&, std::function<void(NameLookupResult)> done) {
    threads.emplace_back([done] { done({ip::make_address("192.0.2.9"), {}}); });
  });
  names.keepOnly({"t.example"});
  ASSERT_EQ(threads.size(), 1u);
  threads[0].join();
  EXPECT_EQ(names.address("t.example").address, ip::make_address("192.0.2.9"));
}

// The system's resolver: a name of the hosts file, and a name that cannot
// exist, each answered through the callback from its own thread.
TEST(ForwardNames, SystemLookUp) {
  struct Case {
    const char* name;
    bool found;
  };
  for (const Case& c : {Case{"localhost", true}, Case{"no such name", false}}) {
    SCOPED_TRACE(c.name);
    std::mutex m;
    std::condition_variable cv;
    std::optional<NameLookupResult> got;
    systemNameLookup(c.name, [&](NameLookupResult r) {
      std::lock_guard<std::mutex> lock(m);
      got = std::move(r);
      cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return got.has_value(); }));
    EXPECT_EQ(got->address.has_value(), c.found) << got->error;
    if (c.found) EXPECT_TRUE(got->address->is_loopback());
    else EXPECT_FALSE(got->error.empty());
  }
}

}  // namespace
}  // namespace velmarond
