// The HTTP client against servers that misbehave in their replies: what
// they send is bounded, and a request goes out once whatever they do.
#include <malloc.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <fstream>
#include <functional>

#include "support/test_support.hpp"
#include "utils/http_client_pool.hpp"

namespace velmarond {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using velmarond::testing::errorOf;
using velmarond::testing::runLoopUntil;

// One scripted reply: its head, then its filler again and again (at most
// kFloodCapBytes in all) for as long as the client reads; the connection is
// closed afterwards, or waits for the next request when kept open.
struct Reply {
  std::string head;
  std::string filler;
  bool keepOpen = false;
};

constexpr uint64_t kFloodCapBytes = 256u << 20;

// A server on 127.0.0.1, on the test's event loop, answering the n-th
// request it reads (from 0, over all connections) with script(n).
struct ScriptedServer {
  explicit ScriptedServer(std::function<Reply(size_t)> s) : script(std::move(s)) {}
  void close() {
    boost::system::error_code ec;
    acceptor.close(ec);
    for (auto& c : open) c->close(ec);
  }
  int port() const { return acceptor.local_endpoint().port(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()) + "/up"; }

  tcp::acceptor acceptor{EventLoop::current().io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::function<Reply(size_t)> script;
  size_t requests = 0;
  size_t connections = 0;
  std::vector<std::shared_ptr<tcp::socket>> open;
};

// Reads one request (head and Content-Length body) from data and the socket.
Future<void> readRequest(std::shared_ptr<tcp::socket> s, std::string& data) {
  char chunk[4096];
  size_t headEnd;
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos)
    data.append(chunk, co_await s->async_read_some(asio::buffer(chunk), useFuture));
  size_t len = 0;
  if (auto cl = data.find("Content-Length: "); cl != std::string::npos && cl < headEnd)
    len = std::stoul(data.substr(cl + 16));
  while (data.size() < headEnd + 4 + len)
    data.append(chunk, co_await s->async_read_some(asio::buffer(chunk), useFuture));
  data.erase(0, headEnd + 4 + len);
}

Future<void> serveConnection(std::shared_ptr<ScriptedServer> srv, std::shared_ptr<tcp::socket> s) {
  std::string data;
  for (;;) {
    Future<void> reading = readRequest(s, data);
    co_await reading;
    const Reply reply = srv->script(srv->requests++);
    // The head and the first filler in one write, so that the client reads
    // them together.
    const std::string first = reply.head + reply.filler;
    co_await asio::async_write(*s, asio::buffer(first), useFuture);
    for (uint64_t sent = reply.filler.size(); !reply.filler.empty() && sent < kFloodCapBytes;
         sent += reply.filler.size()) {
      Future<size_t> writing = asio::async_write(*s, asio::buffer(reply.filler), useFuture);
      co_await writing;
    }
    if (!reply.keepOpen) {
      boost::system::error_code ec;
      s->close(ec);
      co_return;
    }
  }
}

Future<void> acceptLoop(std::shared_ptr<ScriptedServer> srv) {
  for (;;) {
    auto s = std::make_shared<tcp::socket>(co_await srv->acceptor.async_accept(useFuture));
    ++srv->connections;
    srv->open.push_back(s);
    serveConnection(srv, s);
  }
}

// Owns a running server: its end closes the listener and every connection,
// which ends the server's coroutines at their next turn.
struct RunningServer {
  std::shared_ptr<ScriptedServer> srv;
  ~RunningServer() { srv->close(); }
  ScriptedServer* operator->() const { return srv.get(); }
};

RunningServer startScripted(std::function<Reply(size_t)> script) {
  auto srv = std::make_shared<ScriptedServer>(std::move(script));
  acceptLoop(srv);
  return RunningServer{srv};
}

const Reply kOk{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok", "", false};
const Reply kOkKeptAlive{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "", true};
const Reply kEndlessChunks{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
                           "1000\r\n" + std::string(4096, 'x') + "\r\n"};

// The process's resident size now, in KiB.
long rssKiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Whatever a reply's head or body grows to, the request fails with the bound
// it passed, the status included once it was read, well before its time
// limit; the client holds no more than a few KiB for it and serves the next
// request.
TEST(HttpClientReplies, OversizedRepliesFailTheRequestWithTheBoundPassed) {
  const std::string overBody = " with a response body over " + std::to_string(kMaxResponseBodyBytes) + " bytes";
  const std::string overHead = "response header over " + std::to_string(kMaxResponseHeaderBytes) + " bytes";
  const std::string block(65536, 'x');
  struct Case {
    const char* name;
    Reply reply;
    std::string error;
  };
  const Case cases[] = {
      {"huge Content-Length, then body bytes", {"HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n", block},
       "HTTP status 200" + overBody},
      {"endless chunked body", kEndlessChunks, "HTTP status 200" + overBody},
      {"endless chunk header", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;ext=", block},
       "HTTP status 200" + overBody},
      {"body until the connection ends", {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", block},
       "HTTP status 200" + overBody},
      {"a refusal with a long page", {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100000\r\n\r\n", block},
       "HTTP status 500" + overBody},
      {"endless header", {"HTTP/1.1 200 OK\r\n", "X-Filler: " + std::string(1000, 'a') + "\r\n"}, overHead},
      {"endless status line", {"HTTP/1.1 200 ", block}, overHead},
  };
  {
    // What the first request sets up for good (the resolver's thread among
    // them) is not held for a reply.
    auto srv = startScripted([](size_t) { return kOk; });
    auto warm = request(newHttpClientPool(1), srv->url(), "POST", "{}", {}, 4000);
    ASSERT_TRUE(runLoopUntil([&] { return warm.finished(); }));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto srv = startScripted([&c](size_t n) { return n == 0 ? c.reply : kOk; });
    auto pool = newHttpClientPool(1);
    // Memory an earlier case freed goes back to the system first, so that
    // this case cannot take it again unseen; the resident size is then
    // watched at every turn of the loop while the reply comes in.
    malloc_trim(0);
    const long rssBefore = rssKiB();
    long rssMost = rssBefore;
    auto r = request(pool, srv->url(), "POST", "{}", {}, 4000);
    ASSERT_TRUE(runLoopUntil([&] {
      rssMost = std::max(rssMost, rssKiB());
      return r.finished();
    }));
    EXPECT_EQ(errorOf<HttpClientError>([&] { r.read(); }), c.error);
    EXPECT_LT(rssMost - rssBefore, 2048) << "KiB held for one reply";
    EXPECT_EQ(srv->requests, 1u);
    EXPECT_EQ(pool->pool.resources.size(), 1u);
    auto next = request(pool, srv->url(), "POST", "{}", {}, 4000);
    ASSERT_TRUE(runLoopUntil([&] { return next.finished(); }));
    EXPECT_EQ(next.read().body, "ok");
  }
}

// A reply's head (status line and fields) is taken up to exactly its limit,
// however it is split between a long status line and the fields.
TEST(HttpClientReplies, AReplyHeadIsTakenUpToExactlyItsLimit) {
  // A head of `bytes` in all, its status line `reasonBytes` longer than
  // "HTTP/1.1 200 OK".
  auto reply = [](size_t bytes, size_t reasonBytes) {
    const std::string start = "HTTP/1.1 200 OK" + std::string(reasonBytes, 'K') + "\r\nContent-Length: 2\r\nX-Filler: ";
    return Reply{start + std::string(bytes - start.size() - 4, 'a') + "\r\n\r\nok", "", false};
  };
  const std::string over = "response header over " + std::to_string(kMaxResponseHeaderBytes) + " bytes";
  struct Case {
    size_t bytes;
    size_t reasonBytes;
    std::string error;  // none: taken
  } cases[] = {
      {kMaxResponseHeaderBytes, 0, ""},
      {kMaxResponseHeaderBytes, 100, ""},
      {kMaxResponseHeaderBytes + 1, 0, over},
      {kMaxResponseHeaderBytes + 1, 100, over},
      // Fields alone up to the limit, after a status line of their own.
      {kMaxResponseHeaderBytes + 50, 20, over},
      {kMaxResponseHeaderBytes + 120, 100, over},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " bytes, reason " + std::to_string(c.reasonBytes) + " longer");
    auto srv = startScripted([&](size_t) { return reply(c.bytes, c.reasonBytes); });
    auto r = request(newHttpClientPool(1), srv->url(), "POST", "{}", {}, 4000);
    ASSERT_TRUE(runLoopUntil([&] { return r.finished(); }));
    if (c.error.empty())
      EXPECT_EQ(r.read().body, "ok");
    else
      EXPECT_EQ(errorOf<HttpClientError>([&] { r.read(); }), c.error);
  }
}

// A request that went out on a kept-alive connection is not sent again,
// however the server fails it afterwards.
TEST(HttpClientReplies, ARequestOnAKeptAliveConnectionGoesOutOnce) {
  struct Case {
    const char* name;
    Reply second;
    const char* error;
  };
  const Case cases[] = {
      {"oversized reply", kEndlessChunks, "HTTP status 200 with a response body over 8192 bytes"},
      {"closed without an answer", {"", "", false}, "end of stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto srv = startScripted([&c](size_t n) { return n == 0 ? kOkKeptAlive : n == 1 ? c.second : kOk; });
    auto pool = newHttpClientPool(1);
    auto first = request(pool, srv->url(), "GET", "", {}, 4000);
    ASSERT_TRUE(runLoopUntil([&] { return first.finished(); }));
    EXPECT_EQ(first.read().body, "ok");
    auto second = request(pool, srv->url(), "POST", "{}", {}, 4000);
    ASSERT_TRUE(runLoopUntil([&] { return second.finished(); }));
    EXPECT_THROW(second.read(), CatchableError);
    EXPECT_NE(errorMessage(second.error()).find(c.error), std::string::npos) << errorMessage(second.error());
    EXPECT_EQ(srv->requests, 2u);
    EXPECT_EQ(srv->connections, 1u);
  }
}

// A request that asks for its connection to be closed gets that, even from
// a server that would keep it.
TEST(HttpClientReplies, ARequestAskingToCloseIsNotKeptAlive) {
  auto srv = startScripted([](size_t) { return kOkKeptAlive; });
  auto pool = newHttpClientPool(1);
  for (int i = 0; i < 2; ++i) {
    auto r = request(pool, srv->url(), "POST", "{}", {{"Connection", "close"}}, 4000);
    ASSERT_TRUE(runLoopUntil([&] { return r.finished(); }));
    EXPECT_EQ(r.read().status, 200);
  }
  EXPECT_EQ(srv->connections, 2u);
}

}  // namespace
}  // namespace velmarond
