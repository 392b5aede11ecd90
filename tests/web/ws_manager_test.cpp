/*
 * Tests the WebSocket manager end to end: each test starts a real HTTP server on a free local
 * port, opens raw TCP clients that upgrade to WebSocket, and drives the event loop until the
 * manager's connection map reaches the expected state. The fixture mounts two endpoints that share
 * one heap-held State with the manager, the text messages received and the messages that reached
 * the error hook. "/ws" reads messages until the connection closes, and "/quiet" registers and
 * never reads. Derived fixtures change TransportLimits in their constructors, so the server built
 * in SetUp already uses the changed limits.
 */
#include "web/ws_manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.hpp"
#include "tanvexo/http_server.hpp"
#include "tanvexo/http_test_client.hpp"
#include "web/ws_test_frames.hpp"

namespace velmarond {
namespace {

using testing::RawClient;
using testing::runLoopUntil;
using namespace testing::ws;

// Each test gets a fresh server, manager and port. Connections are registered under ids counted
// from 0 in the order their upgrades are handled.
class WsManagerTest : public ::testing::Test {
 protected:
  // Runs after the constructor of any derived fixture, which is what lets WsQueueBound,
  // WsWriteStall and WsKeepAlive adjust limits before the server is created.
  void SetUp() override {
    server = newHttpServer(4096, limits);
    // Like the live feed: read while open, then close; errors go to the hook.
    // The handlers hold the state, not the fixture: connections of a test
    // may outlive it.
    auto st = state;
    server->mount("ws", [st](HttpSessionRef s) -> Future<void> {
      auto conn = co_await newConn(st->manager, s->request);
      // The error is held rather than rethrown at once so that close always runs first and the
      // connection leaves the manager before the hook sees the error.
      std::exception_ptr failure;
      try {
        while (isOpen(conn)) st->received.push_back(co_await recv(conn));
      } catch (...) {
        failure = std::current_exception();
      }
      close(conn);
      // Rethrowing hands the failure to the catchErrors hook, which is why a closing handshake or
      // a dropped peer adds an entry to hookErrors.
      if (failure) std::rethrow_exception(failure);
    });
    // Registers and never reads: only a failed send notices that the peer
    // went away.
    server->mount("quiet", [st](HttpSessionRef s) -> Future<void> { co_await newConn(st->manager, s->request); });
    // Records each error's message and still answers with the default reply, so tests can check
    // both the hook's input and what the client receives.
    server->catchErrors([st](HttpSessionRef s, std::exception_ptr e) {
      st->hookErrors.push_back(errorMessage(e));
      return defaultOnError(s, e);
    });
    // Port 0 lets the system pick a free port, which localPort then reports for the clients to
    // use.
    serving = server->serve(ContextFactory([] { return std::any(); }), 0, "127.0.0.1");
    port = server->localPort();
    ASSERT_NE(port, 0);
  }

  // The connection registered under id.
  std::shared_ptr<WsConn> registered(intptr_t id) const {
    // Returns nullptr when id is no longer in the map, which is how the queue test notices that a
    // connection was dropped.
    auto it = manager->connections().find(id);
    return it == manager->connections().end() ? nullptr : it->second;
  }

  // Sends an upgrade request with the fixed headers from kUpgrade and checks the 101 reply. It
  // does not wait for registration; callers follow with waitRegistered.
  std::shared_ptr<RawClient> open(const std::string& path = "/ws") {
    auto client = RawClient::connect(port);
    client->send("GET " + path + " HTTP/1.1\r\n" + kUpgrade);
    std::string reply = client->response().value_or("");
    EXPECT_THAT(reply, ::testing::StartsWith("HTTP/1.1 101 "));
    // The expected accept value is a constant because kUpgrade always sends the same key.
    EXPECT_THAT(reply, ::testing::HasSubstr("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"));
    return client;
  }

  // Returns false if the count does not reach n before runLoopUntil gives up, so callers wrap it
  // in ASSERT_TRUE.
  bool waitRegistered(size_t n) {
    return runLoopUntil([&] { return manager->connections().size() == n; });
  }

  std::vector<intptr_t> ids() const {
    std::vector<intptr_t> out;
    for (const auto& [id, conn] : manager->connections()) out.push_back(id);
    // Sorting makes the comparison independent of the order in which the connection map iterates.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string broadcastCapturingLog(const std::string& text) {
    ::testing::internal::CaptureStdout();
    // Stdout is captured only around the call, so the returned text is the log line that this
    // single broadcast printed.
    Future<void> done = broadcast(manager, text);
    std::string log = ::testing::internal::GetCapturedStdout();
    // The tests rely on broadcast having finished by the time it returns; otherwise the captured
    // log could be incomplete.
    EXPECT_TRUE(done.finished());
    return log;
  }

  struct State {
    std::shared_ptr<WsManager> manager = newWsManager();
    std::vector<std::string> received;
    std::vector<std::string> hookErrors;
  };
  // State is declared first, so it exists before the three reference members below are bound to
  // its fields.
  std::shared_ptr<State> state = std::make_shared<State>();
  std::shared_ptr<WsManager>& manager = state->manager;
  std::vector<std::string>& received = state->received;
  std::vector<std::string>& hookErrors = state->hookErrors;
  TransportLimits limits;
  std::shared_ptr<HttpServer> server;
  Future<void> serving;
  uint16_t port = 0;
};

TEST_F(WsManagerTest, BroadcastWithNoConnectionDoesNothing) {
  // With no connections, broadcast prints no log line at all.
  EXPECT_EQ(broadcastCapturingLog("x"), "");
}

TEST_F(WsManagerTest, TwoClientsReceiveEveryBroadcastInOrder) {
  auto a = open();
  auto b = open();
  ASSERT_TRUE(waitRegistered(2));
  // Ids follow upgrade order: the first client is 0 and the second is 1.
  EXPECT_EQ(ids(), (std::vector<intptr_t>{0, 1}));

  std::string log = broadcastCapturingLog("first");
  // The log line is a UTC timestamp with nanoseconds, followed by the number of connections the
  // packet was sent to.
  EXPECT_THAT(log, ::testing::MatchesRegex(
                       "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{9}Z "
                       "broadcast a packet to 2 websockets\n"));
  // 300 bytes is more than 125, so this frame uses the 16-bit extended length that readFrame
  // decodes.
  std::string big(300, 'p');
  broadcastCapturingLog(big);
  broadcastCapturingLog("third");
  for (auto* client : {a.get(), b.get()}) {
    for (const std::string& expected : {std::string("first"), big, std::string("third")}) {
      auto frame = readFrame(*client);
      ASSERT_TRUE(frame);
      EXPECT_EQ(frame->opcode, kText);
      EXPECT_EQ(frame->payload, expected);
    }
  }
}

TEST_F(WsManagerTest, ClientTextIsReceivedAndACloseUnregisters) {
  auto client = open();
  ASSERT_TRUE(waitRegistered(1));
  client->send(clientFrame(kText, R"({"a": 1})"));
  ASSERT_TRUE(runLoopUntil([&] { return received.size() == 1; }));
  EXPECT_EQ(received[0], R"({"a": 1})");

  // The closing handshake, as a browser makes it: close frame, the
  // server's answer, then the end of the TCP connection.
  client->send(clientFrame(kClose, std::string("\x03\xE8", 2)));
  // The close frame sent just above carries code 1000. The server is expected to answer with a
  // close frame of its own before the client drops TCP.
  auto reply = readFrame(*client);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->opcode, kClose);
  client->closeNow();
  ASSERT_TRUE(waitRegistered(0));
  // The ended read loop reaches the hook exactly once.
  ASSERT_TRUE(runLoopUntil([&] { return hookErrors.size() == 1; }));
  EXPECT_EQ(broadcastCapturingLog("nobody"), "");
}

TEST_F(WsManagerTest, BinaryMessageOrAbruptEndDropsTheConnection) {
  auto binary = open();
  auto abrupt = open();
  ASSERT_TRUE(waitRegistered(2));
  // A binary frame and a connection cut without a close handshake each drop their connection and
  // each reach the hook once. No text is recorded.
  binary->send(clientFrame(kBinary, "\x01\x02"));
  abrupt->closeNow();
  ASSERT_TRUE(waitRegistered(0));
  ASSERT_TRUE(runLoopUntil([&] { return hookErrors.size() == 2; }));
  EXPECT_TRUE(received.empty());
}

TEST_F(WsManagerTest, FailedUpgradeUsesItsIdAndGetsTheHooksReply) {
  // A plain GET to the WebSocket endpoint makes newConn fail. The hook's default reply is a 500
  // with the JSON error body spelled out below.
  auto plain = RawClient::connect(port);
  plain->send("GET /ws HTTP/1.1\r\nHost: t\r\n\r\n");
  std::string body = R"({"error":{"code":10000,"message":"Unspecified error"}})";
  EXPECT_EQ(plain->response().value_or(""),
            "HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_EQ(hookErrors.size(), 1u);
  EXPECT_THAT(hookErrors[0], ::testing::HasSubstr("not a websocket upgrade"));
  EXPECT_TRUE(manager->connections().empty());

  auto client = open();
  ASSERT_TRUE(waitRegistered(1));
  // The failed upgrade still used id 0, so the next connection gets 1.
  EXPECT_EQ(ids(), (std::vector<intptr_t>{1}));
}

TEST_F(WsManagerTest, FeedConnectionsOverTheCapAreRefusedBeforeTheirHandshake) {
  std::vector<std::shared_ptr<RawClient>> open_;
  // Fills the manager exactly to kMaxConnections, which uses ids 0 to kMaxConnections - 1.
  for (size_t i = 0; i < WsManager::kMaxConnections; ++i) open_.push_back(open());
  ASSERT_TRUE(waitRegistered(WsManager::kMaxConnections));

  // From another address: one address alone is held to as many
  // connections by the listener.
  auto refused = RawClient::connect(port, "127.0.0.2");
  refused->send("GET /ws HTTP/1.1\r\n" + std::string(kUpgrade));
  std::string body = R"({"error":{"code":25003,"message":"Exceed maximum number of connections"}})";
  EXPECT_EQ(refused->response().value_or(""),
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(manager->connections().size(), WsManager::kMaxConnections);

  // A place given back can be taken again; the refusal used up its id.
  open_.front()->closeNow();
  ASSERT_TRUE(waitRegistered(WsManager::kMaxConnections - 1));
  open_.push_back(open());
  ASSERT_TRUE(waitRegistered(WsManager::kMaxConnections));
  // Example with a cap of N: the refused request used id N, so the connection that replaces the
  // closed one gets N + 1.
  EXPECT_EQ(ids().back(), static_cast<intptr_t>(WsManager::kMaxConnections) + 1);
}

TEST_F(WsManagerTest, VanishedClientIsDroppedWhenASendFails) {
  auto gone = open("/quiet");
  auto stays = open();
  ASSERT_TRUE(waitRegistered(2));
  gone->closeNow();
  // Still counted until a send to it fails.
  velmarond::testing::runLoopPending();
  EXPECT_EQ(manager->connections().size(), 2u);
  int sent = 0;
  // Broadcasts numbered messages until a send to the vanished peer fails and the manager drops it,
  // giving up after five seconds.
  bool dropped = runLoopUntil(
      [&] {
        if (manager->connections().size() == 1) return true;
        broadcastCapturingLog("n" + std::to_string(sent++));
        return false;
      },
      std::chrono::seconds(5));
  ASSERT_TRUE(dropped);
  // The quiet connection was opened first with id 0, so only id 1 remains.
  EXPECT_EQ(ids(), (std::vector<intptr_t>{1}));
  // The reader that stays receives every numbered message, in order, including those sent before
  // the drop.
  for (int i = 0; i < sent; ++i) {
    auto frame = readFrame(*stays);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->payload, "n" + std::to_string(i));
  }
  EXPECT_THAT(broadcastCapturingLog("after"), ::testing::HasSubstr(" broadcast a packet to 1 websockets"));
}

TEST_F(WsManagerTest, ClosingTwiceIsClosingOnce) {
  auto client = open("/quiet");
  ASSERT_TRUE(waitRegistered(1));
  // With a single registration, begin() is the connection of this client.
  std::shared_ptr<WsConn> conn = manager->connections().begin()->second;
  EXPECT_TRUE(isOpen(conn));
  close(conn);
  close(conn);
  EXPECT_FALSE(isOpen(conn));
  EXPECT_TRUE(manager->connections().empty());
  auto frame = readFrame(*client);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->opcode, kClose);
  // Closing twice sends one close frame and unregisters once. nextId staying at 1 shows that no id
  // was used after the first.
  EXPECT_EQ(manager->nextId(), 1);
}


using namespace std::chrono_literals;

// Reads server frames until a close frame; its close code, or -1 when the
// connection ended (or the deadline passed) without one.
int closeCodeAfterFrames(RawClient& client, size_t maxFrames) {
  // The loop runs maxFrames + 1 times, so up to maxFrames non-close frames are skipped before a
  // close frame must appear. With 0, only the very next frame counts.
  for (size_t i = 0; i <= maxFrames; ++i) {
    auto frame = readFrame(client);
    if (!frame) return -1;
    if (frame->opcode == kClose) return closeCode(*frame);
  }
  return -1;
}

// A close frame is answered with its own code when an endpoint may send
// that code, and with 1002 otherwise; either way the connection ends.
TEST_F(WsManagerTest, ACloseFrameIsEchoedWhenItsCodeIsAllowedAndAnsweredWith1002Otherwise) {
  // Encodes a code as the two big-endian bytes that begin a close payload. For example, 1000
  // becomes 0x03 and 0xE8.
  auto code = [](int c) { return std::string{static_cast<char>(c >> 8), static_cast<char>(c & 0xFF)}; };
  struct Case {
    std::string payload;
    int answer;
  } cases[] = {
      {"", 1000},           {code(1000), 1000},         {code(1001), 1001},  {code(1003), 1003},
      {code(1007), 1007},   {code(1011), 1011},         {code(1012), 1012},  {code(3000), 3000},
      {code(4999), 4999},   {code(1000) + "bye", 1000}, {code(0), 1002},     {code(999), 1002},
      {code(1004), 1002},   {code(1005), 1002},         {code(1006), 1002},  {code(1015), 1002},
      {code(1016), 1002},   {code(2999), 1002},         {code(5000), 1002},  {code(5000) + "bye", 1002},
      {code(65535), 1002},
  };
  for (const Case& c : cases) {
    // Labels each case with its code, or -1 when the payload is too short to carry one.
    SCOPED_TRACE(c.payload.size() < 2 ? -1 : static_cast<uint8_t>(c.payload[0]) << 8 | static_cast<uint8_t>(c.payload[1]));
    auto client = open();
    ASSERT_TRUE(waitRegistered(1));
    client->send(clientFrame(kClose, c.payload));
    EXPECT_EQ(closeCodeAfterFrames(*client, 0), c.answer);
    // As a browser does once the close frame is in.
    client->closeNow();
    EXPECT_TRUE(waitRegistered(0));
  }
}

class WsQueueBound : public WsManagerTest {
 protected:
  // Sets a per-connection queue limit of 64 KiB before SetUp builds the server.
  WsQueueBound() { limits.wsQueueBytes = 64 * 1024; }
};

TEST_F(WsQueueBound, AStalledReaderIsDroppedAndItsQueueStaysBounded) {
  auto stalled = open();
  stalled->pauseReading();
  auto reader = open();
  ASSERT_TRUE(waitRegistered(2));
  const std::string event(2000, 'e');
  size_t maxQueued = 0;
  int sent = 0;
  ::testing::internal::CaptureStdout();
  // Paced by the reading client, as a live feed is by the radio.
  bool readerKeptUp = true;
  // Sends ten 2000-byte events, then reads ten from the healthy client. This keeps its queue small
  // while the paused client's queue grows until it is dropped or 20000 events have been sent.
  while (registered(0) && sent < 20000 && readerKeptUp) {
    for (int i = 0; i < 10; ++i, ++sent) {
      broadcast(manager, event);
      // Samples every queue after each broadcast to check that none ever exceeds the limit.
      for (const auto& [id, conn] : manager->connections()) maxQueued = std::max(maxQueued, conn->ws->queuedBytes());
    }
    for (int i = 0; i < 10 && readerKeptUp; ++i) {
      auto frame = readFrame(*reader);
      readerKeptUp = frame && frame->payload == event;
    }
  }
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(readerKeptUp);
  ASSERT_EQ(registered(0), nullptr) << "still registered after " << sent << " events";
  EXPECT_LE(maxQueued, limits.wsQueueBytes);
  EXPECT_EQ(ids(), (std::vector<intptr_t>{1}));
  EXPECT_THAT(broadcastCapturingLog("after"), ::testing::HasSubstr(" broadcast a packet to 1 websockets"));

  // What was on its way still arrives, then the close with its reason.
  stalled->resumeReading();
  // Frames queued before the drop are still delivered, up to sent of them, followed by a close
  // frame with code 1008.
  EXPECT_EQ(closeCodeAfterFrames(*stalled, sent), 1008);
}

// Many stalled readers together hold no more than the feed's bound: each
// is dropped once it would hold more than its share of it.
TEST_F(WsManagerTest, StalledReadersTogetherStayWithinTheFeedsBound) {
  constexpr size_t kStalled = 6;
  std::vector<std::shared_ptr<RawClient>> stalled;
  for (size_t i = 0; i < kStalled; ++i) {
    stalled.push_back(open());
    stalled.back()->pauseReading();
  }
  ASSERT_TRUE(waitRegistered(kStalled));
  // Below one connection's own bound, so the feed's is the one that bites.
  ASSERT_LT(WsManager::kQueueBytes / kStalled, limits.wsQueueBytes);
  const std::string event(8000, 'e');
  size_t maxQueued = 0, maxTotal = 0;
  ::testing::internal::CaptureStdout();
  for (int sent = 0; sent < 20000 && !manager->connections().empty(); ++sent) {
    broadcast(manager, event);
    size_t total = 0;
    for (const auto& [id, conn] : manager->connections()) {
      maxQueued = std::max(maxQueued, conn->ws->queuedBytes());
      total += conn->ws->queuedBytes();
    }
    maxTotal = std::max(maxTotal, total);
    // Every 50 sends, the pending loop work runs so that writes and drops take effect between
    // bursts.
    if (sent % 50 == 0) velmarond::testing::runLoopPending();
  }
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(manager->connections().empty());
  // Shares grow as readers leave, up to one connection's own bound; the
  // total never passes the feed's.
  EXPECT_GT(maxTotal, WsManager::kQueueBytes / 2);
  EXPECT_LE(maxTotal, WsManager::kQueueBytes);
  EXPECT_LE(maxQueued, limits.wsQueueBytes);
}

class WsWriteStall : public WsManagerTest {
 protected:
  // A write that makes no progress for 300 ms is limited here.
  WsWriteStall() { limits.writeStall = 300ms; }
};

TEST_F(WsWriteStall, AWriteWithoutProgressClosesTheConnection) {
  auto stalled = open();
  stalled->pauseReading();
  ASSERT_TRUE(waitRegistered(1));
  std::shared_ptr<WsConn> conn = registered(0);
  const std::string event(2000, 'e');
  ::testing::internal::CaptureStdout();
  // Until the socket takes no more and messages wait in the queue, far
  // below its limit.
  bool backedUp = false;
  for (int round = 0; round < 2000 && !backedUp; ++round) {
    for (int i = 0; i < 20; ++i) broadcast(manager, event);
    // The backlog counts once the queue fails to drain within 200 ms, while staying below the
    // queue limit. That way a drop can only come from the write stall, not from the queue bound.
    backedUp = !runLoopUntil([&] { return conn->ws->queuedBytes() == 0; }, 200ms);
  }
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(backedUp);
  ASSERT_LT(conn->ws->queuedBytes(), limits.wsQueueBytes);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitRegistered(0));
  // The drop is expected within the 300 ms stall plus up to three seconds of slack, and the queue
  // is emptied by it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms + 3s);
  EXPECT_EQ(conn->ws->queuedBytes(), 0u);
  stalled->resumeReading();
  EXPECT_TRUE(stalled->waitClosed(10s));
}

class WsKeepAlive : public WsManagerTest {
 protected:
  // With one second of idle time, the server pings, and a client that does not answer is closed.
  WsKeepAlive() { limits.wsIdle = 1s; }
};

TEST_F(WsKeepAlive, PingsKeepAnsweringClientsAndEndSilentOnes) {
  auto silent = open();
  auto answering = open();
  ASSERT_TRUE(waitRegistered(2));
  int pings = 0;
  bool silentPinged = false;
  auto end = std::chrono::steady_clock::now() + 3s;
  // Answers every ping on one client for three seconds. For the silent client, it only checks that
  // the first frame it received was a ping, using the opcode in the low four bits of its first
  // byte.
  while (std::chrono::steady_clock::now() < end) {
    if (auto frame = readFrame(*answering, 100ms)) {
      ASSERT_EQ(frame->opcode, kPing);
      answering->send(clientFrame(kPong, frame->payload));
      ++pings;
    }
    if (!silentPinged && silent->received().size() >= 2)
      silentPinged = (static_cast<uint8_t>(silent->received()[0]) & 0x0F) == kPing;
  }
  EXPECT_GE(pings, 2);
  EXPECT_TRUE(silentPinged);
  EXPECT_TRUE(silent->waitClosed(1s));
  // The silent client was opened first with id 0, so only id 1 remains.
  EXPECT_EQ(ids(), (std::vector<intptr_t>{1}));
}

TEST_F(WsManagerTest, IncomingMessagesOverTheLimitAreRefusedBeforeTheyAreRead) {
  // wsMessageBytes limits whole messages: each case below must be refused with close code 1009 and
  // record nothing.
  const size_t max = limits.wsMessageBytes;
  struct Case {
    const char* what;
    std::string sent;
  } cases[] = {
      // Only the head of a 16 MiB frame: refused without waiting for it.
      {"one frame announcing 16 MiB", clientFrameHead(kText, 16u << 20) + "abc"},
      {"two fragments adding up to more than the limit",
       clientFrame(kText, std::string(max / 2 + 1, 'a'), false) +
           clientFrame(kContinuation, std::string(max / 2 + 1, 'a'))},
  };
  // The 16 MiB case sends only its head and three bytes. Getting 1009 shows that the limit is
  // checked against the announced length before the payload arrives.
  for (const Case& c : cases) {
    auto client = open();
    client->send(c.sent);
    EXPECT_EQ(closeCodeAfterFrames(*client, 0), 1009) << c.what;
    // As a browser does once the close frame is in.
    client->closeNow();
    EXPECT_TRUE(waitRegistered(0)) << c.what;
  }
  EXPECT_TRUE(received.empty());

  // A message of exactly the limit is accepted whole, so the bound is inclusive.
  auto exact = open();
  exact->send(clientFrame(kText, std::string(max, 'a')));
  ASSERT_TRUE(runLoopUntil([&] { return received.size() == 1; }));
  EXPECT_EQ(received[0].size(), max);
}

}  // namespace
}  // namespace velmarond
