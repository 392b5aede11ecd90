#include "tanvexo/http_transport.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/test_support.hpp"
#include "tanvexo/http_server.hpp"
#include "tanvexo/http_test_client.hpp"

namespace velmarond {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::get;
using testing::openDescriptors;
using testing::RawClient;
using testing::runLoopUntil;

constexpr auto kLimit = 500ms;

// Both ends of every connection live in this process: the clients'
// descriptors count too, and only a count of the process's descriptors sees
// them, so the listener counts at every accept.
TransportLimits countedAtEveryAccept(TransportLimits limits = {}) {
  limits.descriptorRecount = 0ms;
  return limits;
}

TransportLimits shortLimits() {
  TransportLimits limits = countedAtEveryAccept();
  limits.headerTime = kLimit;
  limits.bodyTime = kLimit;
  limits.keepAliveIdle = kLimit;
  return limits;
}

const std::string kHello = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";

class HttpTimeLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    server->mount("", [](HttpSessionRef s) { return respond(s, 200, "hello"); });
    serving = server->serve(ContextFactory([] { return std::any(); }), 0, "127.0.0.1");
    port = server->localPort();
    ASSERT_NE(port, 0);
  }

  std::shared_ptr<HttpServer> server = newHttpServer(4096, shortLimits());
  Future<void> serving;
  uint16_t port = 0;
};

TEST_F(HttpTimeLimits, SlowOrIdleConnectionsAreClosedAtTheirLimit) {
  struct Case {
    const char* what;
    std::string sent;
    bool answeredFirst;  // one whole request first, then idle
    std::string then;    // what the server sends before it closes
  } cases[] = {
      {"silent new connection", "", false, ""},
      {"header left unfinished", "GET / HTTP/1.1\r\nHo", false,
       "HTTP/1.1 408 Request Timeout\r\nContent-Length: 19\r\nConnection: close\r\n\r\n408 Request Timeout"},
      {"body shorter than declared", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nabc", false,
       "HTTP/1.1 408 Request Timeout\r\nContent-Length: 19\r\nConnection: close\r\n\r\n408 Request Timeout"},
      {"kept alive and idle", get("/"), true, ""},
      {"kept alive, next header unfinished", get("/") + "GET / HT", true,
       "HTTP/1.1 408 Request Timeout\r\nContent-Length: 19\r\nConnection: close\r\n\r\n408 Request Timeout"},
  };
  for (const Case& c : cases) {
    auto client = RawClient::connect(port);
    ASSERT_TRUE(client->waitConnected()) << c.what;
    auto start = Clock::now();
    client->send(c.sent);
    if (c.answeredFirst) {
      ASSERT_EQ(client->response().value_or(""), kHello) << c.what;
    }
    ASSERT_TRUE(client->waitClosed(kLimit + 3s)) << c.what;
    auto took = Clock::now() - start;
    EXPECT_GE(took, kLimit - 20ms) << c.what;
    EXPECT_EQ(client->received(), c.then) << c.what;
  }
}

TEST_F(HttpTimeLimits, AHeaderTricklingInIsCutAtTheLimitForTheWholeHeader) {
  auto client = RawClient::connect(port);
  ASSERT_TRUE(client->waitConnected());
  const std::string header = "GET / HTTP/1.1\r\nHost: t\r\nX-Slow: " + std::string(100, 'x') + "\r\n\r\n";
  size_t sent = 0;
  auto nextByte = Clock::now();
  // One byte every 20 ms: each read makes progress, the header as a whole
  // does not arrive in time.
  bool closed = runLoopUntil(
      [&] {
        if (client->closed()) return true;
        if (Clock::now() >= nextByte && sent < header.size()) {
          client->send(header.substr(sent++, 1));
          nextByte += 20ms;
        }
        return false;
      },
      kLimit + 3s);
  ASSERT_TRUE(closed);
  EXPECT_LT(sent, header.size());
  EXPECT_THAT(client->received(), ::testing::StartsWith("HTTP/1.1 408 "));
}

TEST(HttpKeepAlive, AConnectionInUseStaysOpenPastTheIdleLimit) {
  TransportLimits limits;
  limits.keepAliveIdle = 1s;
  auto server = newHttpServer(4096, limits);
  server->mount("", [](HttpSessionRef s) { return respond(s, 200, "hello"); });
  Future<void> serving = server->serve(ContextFactory([] { return std::any(); }), 0, "127.0.0.1");
  auto client = RawClient::connect(server->localPort());
  // Requests 100 ms apart for well over the idle limit: the limit counts
  // from the last request, not from the connection's start.
  auto end = Clock::now() + 2500ms;
  int answered = 0;
  while (Clock::now() < end) {
    client->send(get("/"));
    ASSERT_EQ(client->response().value_or(""), kHello);
    ++answered;
    runLoopUntil([] { return false; }, 100ms);
  }
  EXPECT_FALSE(client->closed());
  EXPECT_GE(answered, 5);
}

TEST(HttpWrites, AWriteIssuedWhileALargeOneIsGoingOutFollowsIt) {
  auto server = newHttpServer(4096);
  const std::string large(size_t{8} << 20, 'x');
  // Two replies to one request, the second written before the first is out:
  // the reader below takes nothing until both were issued.
  bool issued = false;
  bool firstStillGoingOut = false;
  server->mount("twice", [&](HttpSessionRef s) -> Future<void> {
    Future<void> first = respond(s, 200, large);
    Future<void> second = respond(s, 200, "after");
    issued = true;
    firstStillGoingOut = !first.finished();
    co_await first;
    co_await second;
  });
  Future<void> serving = server->serve(ContextFactory([] { return std::any(); }), 0, "127.0.0.1");
  auto client = RawClient::connect(server->localPort());
  ASSERT_TRUE(client->waitConnected());
  client->pauseReading();
  client->send(get("/twice"));
  ASSERT_TRUE(runLoopUntil([&] { return issued; }));
  ASSERT_TRUE(firstStillGoingOut);
  client->resumeReading();
  const std::string firstReply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(large.size()) + "\r\n\r\n";
  std::optional<std::string> first = client->response(10s);
  ASSERT_TRUE(first.has_value()) << client->received().size() << " bytes received";
  EXPECT_EQ(first->size(), firstReply.size() + large.size());
  EXPECT_TRUE(first->rfind(firstReply, 0) == 0 && first->find_first_not_of('x', firstReply.size()) == std::string::npos);
  EXPECT_EQ(client->response().value_or(""), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nafter");
}

// The process's descriptor limit lowered for one test and put back after.
class LowDescriptorLimit {
 public:
  explicit LowDescriptorLimit(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ok_ = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~LowDescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

// Closes the client side of every connection the server has closed, as a
// client would, so that the descriptors are free again; drop forgets them.
void releaseClosed(std::vector<std::shared_ptr<RawClient>>& clients, bool drop = true) {
  for (auto& c : clients)
    if (c && c->closed()) {
      c->closeNow();
      if (drop) c.reset();
    }
}

TEST_F(HttpTimeLimits, ANewClientIsServedWhileIdleConnectionsHoldTheDescriptors) {
  // Both ends of every connection live in this process: each idle
  // connection holds two descriptors.
  const size_t base = openDescriptors();
  LowDescriptorLimit limit(base + 40);
  ASSERT_TRUE(limit.ok());
  std::vector<std::shared_ptr<RawClient>> idle;
  // Half of them kept alive after one request, half silent from the start.
  for (int i = 0; i < 8; ++i) {
    idle.push_back(RawClient::connect(port));
    idle.back()->send(get("/"));
    ASSERT_EQ(idle.back()->response().value_or(""), kHello);
  }
  for (int i = 0; i < 14; ++i) idle.push_back(RawClient::connect(port));
  // The listener stops taking connections once only its reserve is left.
  ASSERT_TRUE(runLoopUntil([&] { return openDescriptors() + 5 >= base + 40; }, 3s)) << openDescriptors();

  auto fresh = RawClient::connect(port);
  fresh->send(get("/health"));
  std::optional<std::string> reply;
  bool served = runLoopUntil(
      [&] {
        releaseClosed(idle);
        if (fresh->received().size() >= kHello.size()) reply = fresh->received();
        return reply.has_value();
      },
      kLimit * 4 + 3s);
  ASSERT_TRUE(served) << "received: " << fresh->received();
  EXPECT_EQ(*reply, kHello);
}

class HttpClientShare : public ::testing::Test {
 protected:
  explicit HttpClientShare(TransportLimits limits = countedAtEveryAccept()) : server(newHttpServer(4096, limits)) {}

  void SetUp() override {
    server->mount("", [](HttpSessionRef s) { return respond(s, 200, "hello"); });
    // Requests answered only when the test says so.
    server->mount("hold", [this](HttpSessionRef s) {
      sessions.push_back(s);
      return unanswered.emplace_back();
    });
    serving = server->serve(ContextFactory([] { return std::any(); }), 0, "127.0.0.1");
    port = server->localPort();
    ASSERT_NE(port, 0);
  }

  void TearDown() override {
    for (auto& f : unanswered)
      if (!f.finished()) f.complete();
  }

  // A new connection from `from` that got its reply; null when it was
  // closed unanswered or no reply came in time.
  std::shared_ptr<RawClient> served(const std::string& from) {
    auto c = RawClient::connect(port, from);
    c->send(get("/"));
    auto reply = c->response();
    return reply == kHello ? c : nullptr;
  }

  // Connections from 127.0.0.1 up to its share, each busy with a held
  // request.
  std::vector<std::shared_ptr<RawClient>> holdTheShare() {
    std::vector<std::shared_ptr<RawClient>> held;
    for (size_t i = 0; i < TransportLimits::kConnectionsPerClient; ++i) {
      held.push_back(RawClient::connect(port, "127.0.0.1"));
      held.back()->send(get("/hold"));
    }
    EXPECT_TRUE(runLoopUntil([&] { return unanswered.size() == TransportLimits::kConnectionsPerClient; }));
    return held;
  }

  std::shared_ptr<HttpServer> server;
  Future<void> serving;
  uint16_t port = 0;
  std::vector<Future<void>> unanswered;
  std::vector<HttpSessionRef> sessions;
};

TEST_F(HttpClientShare, AnAddressOverItsShareWaitsItsTurnWhileOthersAreServed) {
  auto held = holdTheShare();
  auto over = RawClient::connect(port, "127.0.0.1");
  over->send(get("/"));
  // Another address is served at once; the one over its share is not.
  EXPECT_TRUE(served("127.0.0.2"));
  EXPECT_EQ(over->received(), "");
  EXPECT_FALSE(over->closed());
  // One of its requests is answered: that connection gives its place to
  // the waiting one instead of staying for a next request.
  Future<void> replied = respond(sessions.front(), 200, "hello");
  unanswered.front().complete();
  EXPECT_EQ(held.front()->response().value_or(""), kHello);
  EXPECT_TRUE(held.front()->waitClosed());
  EXPECT_EQ(over->response().value_or(""), kHello);
}

TEST_F(HttpClientShare, AKeptAliveConnectionOfTheAddressGivesWayToANewOne) {
  std::vector<std::shared_ptr<RawClient>> held;
  for (size_t i = 0; i < TransportLimits::kConnectionsPerClient; ++i) {
    held.push_back(served("127.0.0.1"));
    ASSERT_TRUE(held.back()) << "connection " << i;
  }
  EXPECT_TRUE(served("127.0.0.1"));
  EXPECT_TRUE(held.front()->waitClosed());
  for (size_t i = 1; i < held.size(); ++i) EXPECT_FALSE(held[i]->closed()) << "connection " << i;
}

TEST_F(HttpClientShare, TheOldestIdleConnectionsMakeRoomWhenDescriptorsRunShort) {
  // Both ends of every connection live in this process: each kept-alive
  // connection holds two descriptors, and the idle limit (a minute) is far.
  const size_t base = openDescriptors();
  LowDescriptorLimit limit(base + 30);
  ASSERT_TRUE(limit.ok());
  std::vector<std::shared_ptr<RawClient>> idle;
  for (int i = 0; i < 30; ++i) {
    auto c = served("127.0.0." + std::to_string(1 + i % 3));
    ASSERT_TRUE(c) << "client " << i << " not served";
    idle.push_back(c);
    // The server's side of an evicted connection is gone; the client
    // closes its own, as a real one would.
    releaseClosed(idle, false);
  }
  // The first ones were closed to make room, the last ones kept.
  EXPECT_TRUE(idle.front()->closed());
  EXPECT_FALSE(idle.back()->closed());
  size_t firstOpen = 0;
  while (idle[firstOpen]->closed()) ++firstOpen;
  for (size_t i = firstOpen; i < idle.size(); ++i) EXPECT_FALSE(idle[i]->closed()) << "client " << i;
}

class HttpClientShareLimits : public HttpClientShare {
 protected:
  HttpClientShareLimits() : HttpClientShare(shortLimits()) {}
};

TEST_F(HttpClientShareLimits, AConnectionOverItsShareIsClosedAtTheHeaderTimeLimit) {
  auto held = holdTheShare();
  auto over = RawClient::connect(port, "127.0.0.1");
  over->send(get("/"));
  const auto start = Clock::now();
  EXPECT_TRUE(over->waitClosed(kLimit + 3s));
  EXPECT_GE(Clock::now() - start, kLimit - 50ms);
  EXPECT_EQ(over->received(), "");
}

TEST(HttpAcceptErrors, RunningOutOfDescriptorsPausesAcceptingWithOneLogLine) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime opens descriptors of its own (a pipe to probe
  // memory) and reports a false fault when every one is taken.
  GTEST_SKIP() << "needs free descriptors for the sanitizer runtime";
#endif
  auto server = newHttpServer(4096);
  server->mount("", [](HttpSessionRef s) { return respond(s, 200, "hello"); });
  Future<void> serving = server->serve(ContextFactory([] { return std::any(); }), 0, "127.0.0.1");
  const uint16_t port = server->localPort();
  ASSERT_NE(port, 0);
  // The listener now waits in accept, its descriptor check already passed.
  velmarond::testing::runLoopPending();

  ::testing::internal::CaptureStdout();
  std::vector<int> fillers;
  {
    const size_t base = openDescriptors();
    LowDescriptorLimit limit(base + 10);
    ASSERT_TRUE(limit.ok());
    // Every descriptor but one taken; the client takes the last, so the
    // listener's accept finds none.
    for (;;) {
      int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      fillers.push_back(fd);
    }
    ASSERT_FALSE(fillers.empty());
    close(fillers.back());
    fillers.pop_back();
    auto client = RawClient::connect(port);
    ASSERT_TRUE(client->waitConnected());
    client->send(get("/"));
    // Tries and pauses for a while without being served or ending.
    runLoopUntil([] { return false; }, 500ms);
    EXPECT_FALSE(serving.finished());
    EXPECT_EQ(client->received(), "");

    for (int fd : fillers) close(fd);
    fillers.clear();
    EXPECT_EQ(client->response().value_or(""), kHello);
  }
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(log, "cannot accept a connection: Too many open files; trying again\n");
  EXPECT_FALSE(serving.finished());
}

}  // namespace
}  // namespace velmarond
