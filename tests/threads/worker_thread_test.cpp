/*
 * Exercises the worker thread's packet handling and its actions against local sinks and in-process
 * proxies. The Forwarding fixture starts two UDP sockets and a small HTTP server on loopback
 * (Sinks), builds a worker context and reloads it with forwards aimed at them. Each test feeds
 * records to handleNewPkt and runs the event loop until datagrams, HTTP bodies and reports to
 * "web" arrive, then checks them and the captured stdout. The Actions fixture starts the whole
 * worker over a temporary SQLite store and drives it through the "worker" actions asked from
 * "web". The AddSession and WorkerStart tests build their own contexts or workers for counter,
 * store-failure and start-up checks.
 */
#include "threads/worker_thread.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>

#include "log.hpp"
#include "support/stdout_to_file.hpp"
#include "support/test_support.hpp"
#include "support/thread_proxy_probe.hpp"
#include "utils/buffer.hpp"
#include "worker/worker_test_helpers.hpp"

namespace velmarond {
namespace {

using namespace velmarond::testing;
namespace asio = boost::asio;
using udp = asio::ip::udp;
using tcp = asio::ip::tcp;

// A local UDP sink and HTTP sink.
struct Sinks {
  // Two UDP sinks on adjacent ports, because the config takes serv_port_down and serv_port_up as
  // separate numbers. The constructor gives a a free port and requires b to bind to the next one.
  udp::socket a{EventLoop::current().io()}, b{EventLoop::current().io()};
  int port = 0;
  // Every datagram received, tagged with the port of the socket it came in on, in arrival order
  // across both sockets.
  std::vector<std::pair<int, std::string>> datagrams;
  // Bound to port 0 on loopback so the kernel picks a free port; url() reads that port back.
  tcp::acceptor http{EventLoop::current().io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::vector<std::string> bodies;
  // When false, serve() keeps each connection open without replying, so the client waits until its
  // own time limit.
  bool answer = true;
  // Written whole to each connection after its body is read; a test may swap it for an error
  // status before sending packets.
  std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

  Sinks() {
    // Two consecutive free ports.
    for (int tries = 0; tries < 50; ++tries) {
      a.open(udp::v4());
      a.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      port = a.local_endpoint().port();
      boost::system::error_code ec;
      b.open(udp::v4());
      // The error_code overload, so a taken port shows up in ec instead of throwing.
      b.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port + 1)), ec);
      if (!ec) break;
      a.close();
      b.close();
    }
    // The loops start only after both sockets are bound, because each one begins receiving at
    // once.
    receivingA = receive(a, port);
    receivingB = receive(b, port + 1);
    serving = serve();
  }
  // A completion already queued would resume a loop after this object is
  // gone: close everything and let the loops end while it still exists.
  ~Sinks() {
    boost::system::error_code ec;
    a.close(ec);
    b.close(ec);
    http.close(ec);
    // current may be parked in a read when the test ends; held sockets are closed too, so no
    // connection outlives this object.
    if (current) current->close(ec);
    for (auto& s : held) s->close(ec);
    // Closing makes each pending operation complete with an error, which ends its coroutine; the
    // loop runs until all three coroutines have finished.
    runLoopUntil([&] { return receivingA.finished() && receivingB.finished() && serving.finished(); });
  }
  // Kept so the destructor can wait on finished() for each loop.
  Future<void> receivingA, receivingB, serving;
  std::shared_ptr<tcp::socket> current;  // the connection being served
  // Loops until the socket is closed, copying one datagram per iteration into datagrams, tagged
  // with p.
  Future<void> receive(udp::socket& s, int p) {
    for (;;) {
      char buf[5000];
      size_t n = co_await s.async_receive(asio::buffer(buf), useFuture);
      datagrams.emplace_back(p, std::string(buf, n));
    }
  }
  // Serves one connection at a time. It reads until the blank line that ends the headers, then
  // until Content-Length bytes follow it, and records the body. It then either answers and returns
  // to accept, or parks the socket in held.
  Future<void> serve() {
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(co_await http.async_accept(useFuture));
      current = sock;
      std::string data;
      char chunk[4096];
      size_t headEnd;
      while ((headEnd = data.find("\r\n\r\n")) == std::string::npos)
        data.append(chunk, co_await sock->async_read_some(asio::buffer(chunk), useFuture));
      auto cl = data.find("Content-Length: ");
      // 16 is the length of "Content-Length: ", and stoul stops at the first non-digit, so the
      // CRLF after the number is ignored. Example: a header "Content-Length: 42" gives len 42, and
      // reading goes on until data holds headEnd + 4 + 42 bytes.
      size_t len = std::stoul(data.substr(cl + 16));
      while (data.size() < headEnd + 4 + len)
        data.append(chunk, co_await sock->async_read_some(asio::buffer(chunk), useFuture));
      // Everything after the four bytes of the blank line.
      bodies.push_back(data.substr(headEnd + 4));
      if (answer) {
        // A copy, so the buffer stays put across the await even if a test changes reply meanwhile.
        std::string res = reply;
        co_await asio::async_write(*sock, asio::buffer(res), useFuture);
      } else {
        // Holding the shared_ptr keeps the connection open, so the peer never gets an answer.
        held.push_back(sock);
      }
    }
  }
  // Connections parked unanswered while answer is false; the destructor closes them.
  std::vector<std::shared_ptr<tcp::socket>> held;
  // The acceptor's ephemeral port; the POST and PUT log lines in the tests are compared against
  // this exact string.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(http.local_endpoint().port()) + "/up"; }
};

// Member order matters: px and sinks exist before SetUp uses the worker and the ports, and sinks
// is destroyed before px.
struct Forwarding : ::testing::Test {
  Proxies px;
  Sinks sinks;
  WorkerContextRef ctx;
  // One HTTP client pool, passed to every handleNewPkt call of a test.
  std::shared_ptr<HttpClientPool> pool = newHttpClientPool(3);
  void SetUp() override {
    ::testing::internal::CaptureStdout();
    ctx = newWorkerContext(px.worker, workerConf(Json::object()));
    // Gives three forwards: UDP to sinks.port, UDP to sinks.port + 1, and HTTP POST to the sink's
    // URL.
    reload(*ctx, workerConf(Json::object({{"gateway_ID", kGatewayId},
                                          {"server_address", "127.0.0.1"},
                                          {"serv_port_down", sinks.port},
                                          {"serv_port_up", sinks.port + 1},
                                          {"http_url", sinks.url()}})));
    ::testing::internal::GetCapturedStdout();
  }
};

TEST_F(Forwarding, EveryForwardThenTheReport) {
  // A frame for an ABP session; the report check at the end expects its decoded content.
  Bytes frame = abpFrame(MType::UNCONFIRMED_DATA_UP, 1, 2, {0x0B, 0x73, 0, 0, 0x80, 0x3F});
  Json msg = toJson(record(frame));
  ::testing::internal::CaptureStdout();
  auto f = handleNewPkt(ctx, pool, msg);
  // Waits for all outputs together: two datagrams, one HTTP body and one report to "web".
  ASSERT_TRUE(runLoopUntil([&] { return px.webReports.size() == 1 && sinks.datagrams.size() == 2 && sinks.bodies.size() == 1; }));
  auto lines = untimed(::testing::internal::GetCapturedStdout());
  EXPECT_TRUE(f.finished());
  // Four lines. The first is not checked; the other three follow the order in which the forwards
  // were configured.
  ASSERT_EQ(lines.size(), 4u);
  std::string p = std::to_string(sinks.port), p1 = std::to_string(sinks.port + 1);
  EXPECT_EQ(lines[1], "UDP to 127.0.0.1:" + p + " id=AA555A0000000101");
  EXPECT_EQ(lines[2], "UDP to 127.0.0.1:" + p1 + " id=AA555A0000000101");
  EXPECT_EQ(lines[3], "POST to " + sinks.url());
  ASSERT_EQ(sinks.datagrams.size(), 2u);
  EXPECT_EQ(sinks.datagrams[0].first, sinks.port);
  EXPECT_EQ(sinks.datagrams[1].first, sinks.port + 1);
  // The first three bytes of the two datagrams may differ, but everything after them must match,
  // so both forwards carry the same record.
  EXPECT_EQ(sinks.datagrams[0].second.substr(3), sinks.datagrams[1].second.substr(3));
  // The JSON object starts at byte 12 of each datagram. Its rxpk array holds the packet, whose
  // data field is the frame in base64.
  Json rx = Json::parse(sinks.datagrams[0].second.substr(12)).at("rxpk")[0];
  EXPECT_EQ(rx.at("data").asString(), base64(frame));
  const Json& report = px.webReports[0];
  // The uploaded body and the report to "web" are the same JSON value.
  EXPECT_EQ(Json::parse(sinks.bodies[0]), report);
  EXPECT_EQ(report.at("payload").asString(), toHex(frame));
  EXPECT_EQ(report.at("content").at("temperature2").asFloat(), 21.36);
}

TEST_F(Forwarding, BadCrcIsForwardedAndReported) {
  Bytes payload = {1, 2, 3};
  ::testing::internal::CaptureStdout();
  // A record whose status is STAT_CRC_BAD is still sent to both UDP forwards and reported.
  handleNewPkt(ctx, pool, toJson(record(payload, STAT_CRC_BAD)));
  ASSERT_TRUE(runLoopUntil([&] { return px.webReports.size() == 1 && sinks.datagrams.size() == 2; }));
  ::testing::internal::GetCapturedStdout();
  Json rx = Json::parse(sinks.datagrams[0].second.substr(12)).at("rxpk")[0];
  // Bad CRC shows as stat -1 in the datagram and as status 17 in the report, with empty decoded
  // content.
  EXPECT_EQ(rx.at("stat").asInt(), -1);
  EXPECT_EQ(px.webReports[0].at("status").asInt(), 17);
  EXPECT_EQ(px.webReports[0].at("content").toCompact(), "{}");
}

TEST_F(Forwarding, NoForwardsStillReports) {
  ::testing::internal::CaptureStdout();
  // Reloading with only the gateway ID leaves no forwards at all.
  reload(*ctx, workerConf(Json::object({{"gateway_ID", kGatewayId}})));
  handleNewPkt(ctx, pool, toJson(record({0xE0})));
  ASSERT_TRUE(runLoopUntil([&] { return px.webReports.size() == 1; }));
  // A short wait that must time out: nothing reaches either UDP sink within 50 ms.
  EXPECT_FALSE(runLoopUntil([&] { return !sinks.datagrams.empty(); }, std::chrono::milliseconds(50)));
  ::testing::internal::GetCapturedStdout();
}

// A forward that fails is its own failure: it is logged with the forward and
// the reason, and the HTTP upload and the report to "web" go on.
TEST_F(Forwarding, AFailingForwardHoldsUpNothingElse) {
  struct Case {
    const char* address;
    int port;
  };
  // Three targets that cannot receive: a name under the reserved .invalid domain, port 0 on IPv4
  // loopback and port 0 on IPv6 loopback. Both UDP ports point at the same target, so their log
  // lines share one target string.
  for (const Case& c : {Case{"no-such-host.invalid", 1700}, Case{"127.0.0.1", 0}, Case{"::1", 0}}) {
    SCOPED_TRACE(c.address);
    ::testing::internal::CaptureStdout();
    reload(*ctx, workerConf(Json::object({{"gateway_ID", kGatewayId},
                                          {"server_address", c.address},
                                          {"serv_port_down", c.port},
                                          {"serv_port_up", c.port},
                                          {"http_url", sinks.url()}})));
    // Baselines, because reports and bodies pile up across the cases of the loop.
    const size_t reports = px.webReports.size(), bodies = sinks.bodies.size();
    for (uint8_t i = 0; i < 3; ++i) {
      // The port byte and i make each record distinct.
      auto f = handleNewPkt(ctx, pool, toJson(record({0xE0, static_cast<uint8_t>(c.port), i})));
      // Within 10 s, each handler must finish without failing, even though its UDP forwards fail.
      ASSERT_TRUE(runLoopUntil([&] { return f.finished(); }, std::chrono::milliseconds(10000)));
      EXPECT_FALSE(f.failed());
    }
    // The HTTP upload and the report must still arrive for all three packets.
    const bool arrived =
        runLoopUntil([&] { return sinks.bodies.size() == bodies + 3 && px.webReports.size() == reports + 3; });
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(arrived) << out;
    const std::string target = std::string(c.address) + ":" + std::to_string(c.port);
    size_t failures = 0, attempts = 0;
    for (const std::string& line : untimed(out)) {
      // Attempt lines and failure lines for this target are counted separately. A "packet dropped"
      // line anywhere in the output fails the case.
      if (line == "UDP to " + target + " id=" + kGatewayId) ++attempts;
      if (line.starts_with("UDP to " + target + " failed: ")) ++failures;
      EXPECT_EQ(line.find("packet dropped"), std::string::npos) << line;
    }
    EXPECT_EQ(attempts, 3u) << out;
    EXPECT_EQ(failures, 3u) << out;
  }
}

// A name server that never answers beside a healthy upload server: every
// upload and report goes out at once, the name is asked for once, and the
// UDP forwards' failures are condensed, their count written when asked.
TEST_F(Forwarding, ASilentNameServerCostsOnlyItsForwardsDatagrams) {
  int lookups = 0;
  // The lookup counts its calls and never invokes its callback, so the name stays unresolved for
  // the whole test.
  ctx->names = ForwardNames([&lookups](const std::string&, std::function<void(NameLookupResult)>) { ++lookups; });
  ::testing::internal::CaptureStdout();
  reload(*ctx, workerConf(Json::object({{"gateway_ID", kGatewayId},
                                        {"server_address", "silent.example"},
                                        {"serv_port_down", 1700},
                                        {"serv_port_up", 1701},
                                        {"http_url", sinks.url()}})));
  constexpr size_t kPackets = 60;
  // All 60 packets are queued back to back, before the loop runs at all.
  for (size_t i = 0; i < kPackets; ++i) handleNewPkt(ctx, pool, toJson(record({0xE0, 0x5E, static_cast<uint8_t>(i)})));
  const bool arrived =
      runLoopUntil([&] { return sinks.bodies.size() == kPackets && px.webReports.size() == kPackets; });
  // true writes the held-back counts now, rather than waiting for the sweep's minute.
  flushFailureCounts(*ctx, true);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(arrived) << out;
  // Sixty packets and two ports share a single lookup of the name.
  EXPECT_EQ(lookups, 1);
  for (int port : {1700, 1701}) {
    const std::string failed = "UDP to silent.example:" + std::to_string(port) + " failed";
    size_t lines = 0, counts = 0;
    for (const std::string& line : untimed(out)) {
      // Per port, the first kDefaultBurst failures are logged in full. The remaining kPackets -
      // kDefaultBurst appear as one count line.
      if (line == failed + ": name not resolved yet") ++lines;
      if (line.starts_with(failed + ": " + std::to_string(kPackets - LogThrottle::kDefaultBurst) +
                           " more like this in the last "))
        ++counts;
    }
    EXPECT_EQ(lines, size_t{LogThrottle::kDefaultBurst}) << out;
    EXPECT_EQ(counts, 1u) << out;
  }
  // No datagram was sent while the name stayed unknown.
  EXPECT_EQ(sinks.datagrams.size(), 0u);
}

// IPv6 literals as the UDP server's address.
TEST_F(Forwarding, Ipv6Literal) {
  // IPv6 may be absent on the host, so the test is skipped when the socket cannot open or bind on
  // ::1.
  udp::socket v6(EventLoop::current().io());
  boost::system::error_code ec;
  v6.open(udp::v6(), ec);
  if (!ec) v6.bind(udp::endpoint(asio::ip::make_address("::1"), 0), ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback: " << ec.message();
  ::testing::internal::CaptureStdout();
  // Both UDP forwards target the one socket, and there is no http_url, so nothing is uploaded.
  reload(*ctx, workerConf(Json::object({{"gateway_ID", kGatewayId},
                                        {"server_address", "::1"},
                                        {"serv_port_down", v6.local_endpoint().port()},
                                        {"serv_port_up", v6.local_endpoint().port()}})));
  handleNewPkt(ctx, pool, toJson(record({0xE0, 0x66})));
  char buf[5000];
  size_t got = 0;
  // Only one receive is posted, so only the first datagram is read; an error leaves got at 0.
  v6.async_receive(asio::buffer(buf), [&](boost::system::error_code e, size_t n) { got = e ? 0 : n; });
  // got > 12 means more than the 12-byte header arrived.
  ASSERT_TRUE(runLoopUntil([&] { return got > 12 && px.webReports.size() == 1; }));
  ::testing::internal::GetCapturedStdout();
  // The bytes after the header parse as JSON carrying the payload in base64.
  EXPECT_EQ(Json::parse(std::string(buf + 12, got - 12)).at("rxpk")[0].at("data").asString(), base64(Bytes{0xE0, 0x66}));
}

TEST_F(Forwarding, SlowHttpTargetFailsAtItsTimeLimitWithoutHoldingTheReport) {
  // The HTTP sink keeps the connection and never answers.
  sinks.answer = false;
  ::testing::internal::CaptureStdout();
  reload(*ctx, workerConf(Json::object({{"gateway_ID", kGatewayId}, {"http_url", sinks.url()}, {"http_method", "PUT"}})));
  ::testing::internal::GetCapturedStdout();
  // The reload sets the default limit. The test then lowers it on the last forward, the only one
  // here, so the wait lasts one second.
  ASSERT_EQ(ctx->forwards.back().uploadTimeoutMs, kUploadTimeoutMs);
  constexpr int64_t kLimitMs = 1000;
  ctx->forwards.back().uploadTimeoutMs = kLimitMs;
  const std::string dir = testing::makeTempDir();
  const std::string failed = "PUT to " + sinks.url() + " failed: timeout=" + std::to_string(kLimitMs) + "ms";
  {
    // Stdout goes to a file while this scope lasts, so the log can be read again and again as the
    // test runs, not only when a capture ends.
    testing::StdoutToFile out(dir + "/stdout.txt");
    const auto logged = [&] {
      const std::vector<std::string> lines = untimed(readFile(out.path()));
      return std::count(lines.begin(), lines.end(), failed);
    };
    const auto start = std::chrono::steady_clock::now();
    handleNewPkt(ctx, pool, toJson(record({0xE0, 7})));
    // The report goes out while the upload still waits for its answer.
    ASSERT_TRUE(runLoopUntil([&] { return px.webReports.size() == 1 && sinks.bodies.size() == 1; }));
    // Right after the report, the upload has not yet timed out.
    EXPECT_EQ(logged(), 0);
    ASSERT_TRUE(runLoopUntil([&] { return logged() == 1; }));
    // The failure came no earlier than the limit after the packet was handed over.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kLimitMs));
  }
  // Removed only after the StdoutToFile scope has ended.
  std::filesystem::remove_all(dir);
}

// An upload that the server refuses fails with the status; the failures of
// one forward are condensed, and its UDP forwards and reports go on. The
// count of those held back is written when their minute is over, though no
// failure follows, and at a change of the forwards.
TEST_F(Forwarding, RefusedUploadsAreLoggedWithTheStatusAndCondensed) {
  // Every upload now gets a 500 answer.
  sinks.reply = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  int64_t now = 0;
  // A fake clock in ms, moved only by the test.
  ctx->logClock = [&now] { return now; };
  std::vector<Future<void>> sleeps;
  // Each of the sweep's waits is returned as a future that the test completes by hand, one per
  // call. Every call must ask for kFailureCountSweepMs.
  ctx->sleep = [&sleeps](int64_t ms) {
    EXPECT_EQ(ms, kFailureCountSweepMs);
    sleeps.emplace_back();
    return sleeps.back();
  };
  // Starts the sweep, which calls ctx->sleep at once and waits on the returned future.
  Future<void> writing = writeFailureCounts(ctx);
  const size_t held = 3;
  // The first kDefaultBurst failures are printed; the three after them are held back.
  const size_t packets = LogThrottle::kDefaultBurst + held;
  const std::string failed = "POST to " + sinks.url() + " failed";
  // Reads how many failures of the forward's throttle are held back. The logs are keyed by method
  // and URL, and a missing key counts as 0.
  const auto heldBack = [&](const std::string& url) -> uint64_t {
    auto it = ctx->failureLogs.find("POST " + url);
    return it == ctx->failureLogs.end() ? 0 : it->second->suppressed();
  };
  // Sends one batch and runs the loop until three failures are held back and every packet's body,
  // both its datagrams and its report have arrived.
  const auto failAll = [&](const std::string& url) {
    const size_t bodies = sinks.bodies.size(), reports = px.webReports.size(), datagrams = sinks.datagrams.size();
    for (size_t i = 0; i < packets; ++i)
      handleNewPkt(ctx, pool, toJson(record({0xE0, 0x50, static_cast<uint8_t>(i)})));
    return runLoopUntil([&] {
      return heldBack(url) == held && sinks.bodies.size() == bodies + packets &&
             sinks.datagrams.size() == datagrams + 2 * packets && px.webReports.size() == reports + packets;
    });
  };
  const auto lines = [](const std::string& out, const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& line : untimed(out))
      if (line.starts_with(prefix)) found.push_back(line);
    return found;
  };

  ::testing::internal::CaptureStdout();
  bool done = failAll(sinks.url());
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(done) << out;
  // The first batch prints exactly kDefaultBurst failure lines, each naming the status.
  EXPECT_EQ(lines(out, failed), std::vector<std::string>(LogThrottle::kDefaultBurst, failed + ": HTTP status 500"));

  // The minute passes with no failure: the sweep writes the count.
  ::testing::internal::CaptureStdout();
  // At 59999 ms the minute is one ms short. The single line expected below shows that this wake of
  // the sweep writes nothing.
  now += 59999;
  ASSERT_EQ(sleeps.size(), 1u);
  sleeps.back().complete();
  // Runs the queued work so the sweep resumes and asks for its next sleep.
  runLoopPending();
  // At 60000 ms the minute is over, so the second wake writes the count of 3 with a 60 s window.
  now += 1;
  ASSERT_EQ(sleeps.size(), 2u);
  sleeps.back().complete();
  runLoopPending();
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(lines(out, failed), std::vector<std::string>{failed + ": 3 more like this in the last 60 s"});

  // A patch of the forward writes the count held back so far.
  ::testing::internal::CaptureStdout();
  // A second batch, after the count was written, prints another kDefaultBurst lines and holds back
  // three more.
  done = failAll(sinks.url());
  // 62000 ms: two seconds after the count written at 60000, which is the window the reload's line
  // reports.
  now += 2000;
  const std::string patched = sinks.url() + "?v=2";
  // Changing the URL replaces the forward, and the old forward's held-back count is written at
  // that moment.
  reload(*ctx, workerConf(Json::object({{"gateway_ID", kGatewayId}, {"http_url", patched}})));
  out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(done) << out;
  const std::vector<std::string> written = lines(out, failed);
  ASSERT_EQ(written.size(), LogThrottle::kDefaultBurst + 1) << out;
  EXPECT_EQ(written.back(), failed + ": 3 more like this in the last 2 s");
  // The retired forward's lines go once nothing holds them.
  EXPECT_TRUE(runLoopUntil([&] {
    // false does not force counts out. The old forward's entry disappears once nothing refers to
    // it, which may take further loop runs.
    flushFailureCounts(*ctx, false);
    return !ctx->failureLogs.contains("POST " + sinks.url());
  }));
  // The patched forward got no packets, so the sink saw only the two batches.
  EXPECT_EQ(sinks.bodies.size(), 2 * packets);
}

// A second of packets at a high rate (150) that reaches the worker at once,
// as after a stall: every upload waits its turn and is delivered once.
TEST_F(Forwarding, ASecondsBacklogOfUploadsIsDeliveredOnce) {
  constexpr size_t kPackets = 150;
  ::testing::internal::CaptureStdout();
  for (size_t i = 0; i < kPackets; ++i)
    handleNewPkt(ctx, pool, toJson(record({0xE0, 0x57, static_cast<uint8_t>(i)})));
  // >= instead of ==, so a duplicate delivery shows up in the payload counts below rather than as
  // a timeout.
  const bool arrived = runLoopUntil([&] { return sinks.bodies.size() >= kPackets && px.webReports.size() == kPackets; },
                                    std::chrono::milliseconds(20000));
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(arrived) << out;
  std::multiset<std::string> payloads;
  for (const std::string& body : sinks.bodies) payloads.insert(Json::parse(body).at("payload").asString());
  // A multiset keeps duplicates, so its size and the count for each payload show that each packet
  // arrived exactly once. For example, i = 10 gives "E0570A".
  ASSERT_EQ(payloads.size(), kPackets);
  for (size_t i = 0; i < kPackets; ++i) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "E057%02zX", i);
    EXPECT_EQ(payloads.count(hex), 1u) << hex;
  }
  // No forward failed along the way.
  EXPECT_EQ(out.find(" failed"), std::string::npos) << out;
}

TEST_F(Forwarding, MalformedRecordsNeverFailTheHandler) {
  const Json good = toJson(record({0xE0, 1, 2, 3, 4, 5, 6, 7}));
  auto with = [&good](const char* key, Json value) {
    Json m = good;
    m.set(key, std::move(value));
    return m;
  };
  // A copy of good without its crc member.
  Json missing = Json::object();
  for (const auto& [k, v] : good.members())
    if (k != "crc") missing.set(k, v);
  // 257 elements, one more than mixed, whose 256 elements include a string at index 7.
  JsonArray tooLong(257, Json(0));
  JsonArray mixed(256, Json(0));
  mixed[7] = Json("x");
  struct Case {
    Json msg;
    bool reported;  // the road reaches "web"
    size_t datagrams = 2;
  };
  // Cases marked false must add no report. The others reach "web" and expect c.datagrams
  // datagrams, 2 by default. The count_us value lies beyond the range of a 64-bit unsigned
  // integer.
  const Case cases[] = {
      {Json(), false},
      {Json::array(), false},
      {Json("newpkt"), false},
      {missing, false},
      {with("freq_hz", "923200000"), false},
      {with("rssi", true), false},
      {with("count_us", Json::rawNumber("184467440737095516160")), false},
      {with("payload", Json::object()), false},
      {with("payload", Json(tooLong)), false},
      {with("payload", Json(mixed)), false},
      {with("modulation", 0x30), true, 0},  // no datagram for it, the rest of the road
      {with("size", 300), true, 0},        // beyond the record's bytes: no datagram
      {with("freq_hz", -1), true},         // low bits
      {with("datarate", 0x7E), true},
      {with("bandwidth", 0xFF), true},
      {with("status", 0x42), true},
      {with("payload", Json::array()), true},  // short arrays leave zeros
      {with("size", 0), true},
  };
  ::testing::internal::CaptureStdout();
  size_t expectedReports = 0;
  for (const Case& c : cases) {
    const size_t datagrams = sinks.datagrams.size();
    // Each message goes straight to the handler, including ones that are not JSON objects.
    auto f = handleNewPkt(ctx, pool, c.msg);
    ASSERT_TRUE(runLoopUntil([&] { return f.finished(); })) << c.msg.toCompact();
    EXPECT_FALSE(f.failed()) << c.msg.toCompact();
    // Whatever the input, the future finishes without failing and yields null.
    EXPECT_TRUE(f.read().isNull());
    if (c.reported) {
      ++expectedReports;
      // Every datagram of the packet is strict JSON.
      ASSERT_TRUE(runLoopUntil([&] {
        return sinks.datagrams.size() == datagrams + c.datagrams && px.webReports.size() == expectedReports;
      })) << c.msg.toCompact();
      // The new datagrams parse as JSON after the 12-byte header, even when field values are odd.
      for (size_t i = datagrams; i < sinks.datagrams.size(); ++i)
        EXPECT_NO_THROW(Json::parse(sinks.datagrams[i].second.substr(12))) << sinks.datagrams[i].second;
    }
    // Checked after every case, so an unreported case must not have added a report by the time its
    // handler finishes.
    EXPECT_EQ(px.webReports.size(), expectedReports) << c.msg.toCompact();
  }
  // The worker goes on: a sound packet after all of these takes its whole road.
  auto f = handleNewPkt(ctx, pool, toJson(record({0xE0, 9, 9, 9, 9, 9, 9, 9})));
  ASSERT_TRUE(runLoopUntil([&] { return px.webReports.size() == expectedReports + 1; }));
  ::testing::internal::GetCapturedStdout();
  // The report's payload is the hex of the record's bytes.
  EXPECT_EQ(px.webReports.back().at("payload").asString(), "E009090909090909");
}

struct Actions : ::testing::Test {
  // Two UDP forwards to the name gw and an HTTP PUT forward. Nothing serves these targets; the
  // tests here only read their listing or send to "lora".
  Proxies px{workerConf(Json::object({{"gateway_ID", kGatewayId},
                                      {"server_address", "gw"},
                                      {"serv_port_down", 1700},
                                      {"serv_port_up", 1701},
                                      {"http_url", "http://h/x"},
                                      {"http_method", "PUT"}}))};
  // A fresh store file in a new temporary directory for each test.
  std::string storePath = makeTempDir() + "/velmarond-sessions.sqlite3";
  void SetUp() override {
    ::testing::internal::CaptureStdout();
    // Runs the worker's start-up to completion and keeps its log in start.
    auto f = workerMainAsync(px.worker, storePath);
    ASSERT_TRUE(runLoopUntil([&] { return f.finished(); }));
    f.read();
    start = ::testing::internal::GetCapturedStdout();
  }
  // Asks "worker" for action from "web", runs the loop until the answer is in, and returns it.
  Json ask(const char* action, Json payload = Json()) {
    auto f = px.web->ask("worker", action, std::move(payload));
    EXPECT_TRUE(runLoopUntil([&] { return f.finished(); }));
    return f.read();
  }
  std::string start;
};

TEST_F(Actions, StartUpLogsAndListsForwards) {
  auto lines = untimed(start);
  // The first start-up line names the thread. Its id varies, so only the prefix is checked.
  EXPECT_TRUE(lines[0].starts_with("Worker thread started threadId=")) << lines[0];
  // The UDP forwards are listed down port first, then up port, then the HTTP forward with its
  // method.
  EXPECT_EQ(ask("listForwards").toCompact(),
            R"([{"proto":"udp","id":"AA555A0000000101","address":"gw","port":1700},)"
            R"({"proto":"udp","id":"AA555A0000000101","address":"gw","port":1701},)"
            R"({"proto":"tcp","id":"AA555A0000000101","method":"PUT","url":"http://h/x"}])");
  ::testing::internal::CaptureStdout();
  // A reload with only the gateway ID answers null and leaves no forwards.
  EXPECT_TRUE(ask("reload", workerConf(Json::object({{"gateway_ID", kGatewayId}}))).isNull());
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(ask("listForwards").toCompact(), "[]");
  // A reload with an empty object is answered with a failure.
  auto bad = px.web->ask("worker", "reload", Json::object());
  ASSERT_TRUE(runLoopUntil([&] { return bad.finished(); }));
  EXPECT_TRUE(bad.failed());
}

TEST_F(Actions, SessionsAddListDelete) {
  // One session exists before any add, with both counters at 0.
  Json list = ask("listSession");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].toCompact(), R"({"netId":"000013","devAddr":"04030201","fCntUp":0,"fCntDn":0})");
  // devAddr is given in lower case here and deleted later as "AABBCCDD".
  Json req = Json::object({{"devAddr", "aabbccdd"}, {"netId", "000001"}, {"nwkSKey", kAbpNwkSKey}, {"appSKey", kAbpAppSKey}});
  EXPECT_EQ(ask("addSession", req), Json(true));
  EXPECT_EQ(ask("listSession").size(), 2u);

  ::testing::internal::CaptureStdout();
  struct Bad {
    const char* key;
    Json value;
  };
  // A devAddr one hex digit short, a key with a non-hex character, and two region values that are
  // refused. Each add answers false and adds nothing.
  for (const auto& b : {Bad{"devAddr", "AABBCCD"}, Bad{"appSKey", "G00102030405060708090A0B0C0D0E0F"},
                        Bad{"region", "as923925"}, Bad{"region", "Mars"}}) {
    Json r = req;
    // A fresh devAddr, so no refusal can act as a replacement of the session added above.
    r.set("devAddr", "11223344");
    r.set(b.key, b.value);
    EXPECT_EQ(ask("addSession", r), Json(false)) << b.key;
  }
  auto lines = untimed(::testing::internal::GetCapturedStdout());
  // One log line per refused add; the third line names the region value that was refused.
  EXPECT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], "Invalid enum value: as923925");
  EXPECT_EQ(ask("listSession").size(), 2u);

  // A missing or empty devAddr answers null and deletes nothing.
  EXPECT_TRUE(ask("deleteSession", Json::object()).isNull());
  EXPECT_TRUE(ask("deleteSession", Json::object({{"devAddr", ""}})).isNull());
  EXPECT_EQ(ask("listSession").size(), 2u);
  // A three-digit devAddr is answered with a failure.
  auto bad = px.web->ask("worker", "deleteSession", Json::object({{"devAddr", "123"}}));
  ASSERT_TRUE(runLoopUntil([&] { return bad.finished(); }));
  EXPECT_TRUE(bad.failed());
  // Upper-case hex finds the session that was added in lower case.
  EXPECT_TRUE(ask("deleteSession", Json::object({{"devAddr", "AABBCCDD"}})).isNull());
  list = ask("listSession");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("devAddr").asString(), kAbpDevAddr);
}

// The sessions in the table at a start of the worker over the same store
// file, devAddr -> fCntDn.
std::map<std::string, int64_t> sessionsAfterRestart(const Json& conf, const std::string& storePath) {
  // A second set of proxies and a second worker over the same store file, while the fixture's
  // worker stays up.
  Proxies again(conf);
  ::testing::internal::CaptureStdout();
  auto f = workerMainAsync(again.worker, storePath);
  EXPECT_TRUE(runLoopUntil([&] { return f.finished(); }));
  ::testing::internal::GetCapturedStdout();
  f.read();
  auto list = again.web->ask("worker", "listSession");
  EXPECT_TRUE(runLoopUntil([&] { return list.finished(); }));
  std::map<std::string, int64_t> out;
  for (const Json& s : list.read().elems()) out[s.at("devAddr").asString()] = s.at("fCntDn").asInt();
  return out;
}

TEST_F(Actions, SessionsAndDownlinkCountersSurviveARestart) {
  Json req = Json::object({{"devAddr", "AABBCCDD"}, {"netId", "000001"}, {"nwkSKey", kAbpNwkSKey}, {"appSKey", kAbpAppSKey}});
  EXPECT_EQ(ask("addSession", req), Json(true));
  // A downlink to the existing session uses a counter before the restart.
  EXPECT_TRUE(ask("sendpkt", Json::object({{"devAddr", kAbpDevAddr}})).isNull());
  // Both sessions come back from the store.
  auto after = sessionsAfterRestart(px.conf, storePath);
  EXPECT_EQ(after.size(), 2u);
  EXPECT_EQ(after.count("AABBCCDD"), 1u);
  // Counter 0 went on air; the restart begins above it.
  EXPECT_GT(after[kAbpDevAddr], 0);

  EXPECT_TRUE(ask("deleteSession", Json::object({{"devAddr", "AABBCCDD"}})).isNull());
  after = sessionsAfterRestart(px.conf, storePath);
  EXPECT_EQ(after.count("AABBCCDD"), 0u);
  EXPECT_EQ(after.size(), 1u);
}

TEST_F(Actions, SendPacketAndSessionReplacement) {
  Json req = Json::object({{"devAddr", kAbpDevAddr}, {"netId", "000001"}, {"nwkSKey", kAbpNwkSKey}, {"appSKey", kAbpAppSKey}});
  // sendpkt answers null and one frame goes to "lora"; the downlink counter then stands at 1.
  EXPECT_TRUE(ask("sendpkt", Json::object({{"devAddr", kAbpDevAddr}})).isNull());
  ASSERT_TRUE(runLoopUntil([&] { return px.loraSends.size() == 1; }));
  EXPECT_EQ(ask("listSession")[0].at("fCntDn").asInt(), 1);
  // Replaced with the same keys: the downlink counter goes on.
  EXPECT_EQ(ask("addSession", req), Json(true));
  Json s = ask("listSession")[0];
  EXPECT_EQ(s.at("fCntDn").asInt(), 1);
  EXPECT_EQ(s.at("netId").asString(), "000001");
  // Seven hex digits: the action fails.
  auto bad = px.web->ask("worker", "sendpkt", Json::object({{"devAddr", "0403020"}}));
  ASSERT_TRUE(runLoopUntil([&] { return bad.finished(); }));
  EXPECT_TRUE(bad.failed());
}

// The FCnt in the frame of the n-th "send" to "lora".
int sentFCnt(const Proxies& px, size_t n) {
  const Bytes frame = toLoraWanPacket(px.loraSends.at(n)).payload;
  // The counter is bytes 6 and 7 of the frame, low byte first: 0x01 then 0x00 give 1.
  return frame.at(6) | (frame.at(7) << 8);
}

TEST(AddSession, TheSameKeysKeepTheCountersNewKeysStartAfresh) {
  struct Case {
    const char* nwkSKey;
    std::optional<uint32_t> fCntUp;  // after the re-add
    int fCntDn;
  } cases[] = {
      // An old uplink stays a replay, and no downlink counter goes on air
      // twice under the same keys.
      {kAbpNwkSKey, 7u, 1},
      {"0F0E0D0C0B0A09080706050403020100", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nwkSKey);
    Proxies px(workerConf(Json::object({{"gateway_ID", kGatewayId}})));
    ::testing::internal::CaptureStdout();
    // A context alone, without the worker start-up; the session for kAbpDevAddr already exists in
    // it.
    WorkerContextRef ctx = newWorkerContext(px.worker, px.conf);
    ::testing::internal::GetCapturedStdout();
    const DevAddr devAddr = parseHexByteArray<4>(kAbpDevAddr);
    // Marks uplinks up to 7 as seen.
    ctx->getSession(devAddr)->fCntUp = 7;
    auto downlink = [&] {
      // Sends CAFE as a downlink to the session and waits until it has gone to "lora".
      Future<void> sent = send(ctx, DownlinkRequest{Json::object({{"devAddr", kAbpDevAddr}, {"payload", "CAFE"}})});
      ASSERT_TRUE(runLoopUntil([&] { return sent.finished(); }));
      sent.read();
    };
    downlink();
    // The first downlink goes out with counter 0.
    EXPECT_EQ(sentFCnt(px, 0), 0);

    // Re-adds the session with the case's network key.
    ASSERT_TRUE(handleAddSession(*ctx, Json::object({{"devAddr", kAbpDevAddr},
                                                     {"netId", "000001"},
                                                     {"nwkSKey", c.nwkSKey},
                                                     {"appSKey", kAbpAppSKey}})));
    LoraWanSessionRef s = ctx->getSession(devAddr);
    EXPECT_EQ(s->fCntUp, c.fCntUp);
    EXPECT_EQ(s->fCntDn, static_cast<uint32_t>(c.fCntDn));
    EXPECT_EQ(toHex(s->netId), "000001");
    EXPECT_EQ(s->origin, SessionOrigin::API);
    downlink();
    // The next downlink uses the counter the re-add left: 1 under the same keys, 0 under new ones.
    EXPECT_EQ(sentFCnt(px, 1), c.fCntDn);
  }
}

TEST(AddSession, ASessionTheStoreRefusesFailsAndChangesNothing) {
  Proxies px(workerConf(Json::object({{"gateway_ID", kGatewayId}})));
  ::testing::internal::CaptureStdout();
  WorkerContextRef ctx = newWorkerContext(px.worker, px.conf);
  // A store that never opens: its directory does not exist.
  ctx->keeper = SessionKeeper::open(makeTempDir() + "/missing/s.sqlite3", ctx->sessionManager);
  ::testing::internal::GetCapturedStdout();
  Json req = Json::object({{"devAddr", "AABBCCDD"}, {"netId", "000001"}, {"nwkSKey", kAbpNwkSKey}, {"appSKey", kAbpAppSKey}});
  // The store write throws, and the session table still has no entry for the new address.
  EXPECT_THROW(handleAddSession(*ctx, req), SqliteError);
  EXPECT_EQ(ctx->getSession(parseHexByteArray<4>("AABBCCDD")), nullptr);
  // Through the action: a failure answer, not false.
  std::shared_ptr<HttpClientPool> pool;
  registerWorkerActions(px.worker, ctx, pool);
  auto answer = px.web->ask("worker", "addSession", req);
  ASSERT_TRUE(runLoopUntil([&] { return answer.finished(); }));
  // Through the action, the exception becomes a failed answer, whose read() throws ResponseError.
  EXPECT_THROW(answer.read(), ResponseError);
}

TEST(WorkerStart, PacketsRightAfterStartUpNeedNoLookUpOfTheFeed) {
  // Each packet's report goes to "web" by name. Had the worker not learnt
  // that thread before serving "newpkt", every packet of a burst waiting at
  // start would ask "main" for it and wait, report and all, for an answer
  // queued behind the burst.
  Proxies px(workerConf(Json::object({{"gateway_ID", kGatewayId}})));
  ::testing::internal::CaptureStdout();
  // Packets are sent only after the start-up has been run to completion.
  auto started = workerMainAsync(px.worker, makeTempDir() + "/velmarond-sessions.sqlite3");
  bool up = runLoopUntil([&] { return started.finished(); });
  // If serving the burst needed new callbacks on the worker's proxy, this count would rise.
  const int32_t idsAtStart = ThreadProxyProbe::callbackCounter(*px.worker);
  // Twenty newpkt messages from "lora" on the worker's system channel, all queued before the loop
  // runs.
  for (uint8_t i = 0; i < 20; ++i) px.lora->send(px.worker->systemChannel(), "newpkt", toJson(record({0xE0, i})));
  bool reported = runLoopUntil([&] { return px.webReports.size() == 20; });
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(up);
  started.read();
  ASSERT_TRUE(reported);
  // No callbacks were added and no lookup is pending, so "web" was known before the first packet.
  EXPECT_EQ(ThreadProxyProbe::callbackCounter(*px.worker), idsAtStart);
  EXPECT_EQ(ThreadProxyProbe::pendingLookupCount(*px.worker), 0u);
}

}  // namespace
}  // namespace velmarond
