// The HTTP request path as the management server sees it: the input is the
// byte stream of one client connection to the real server (listener,
// request line, headers, body limit, routing, error hook) on loopback. The
// client sends the input and closes its sending side; the server must
// answer and close the connection within a bounded time.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include "async/event_loop.hpp"
#include "fuzz_support.hpp"
#include "fuzz_target.hpp"
#include "support/run_loop.hpp"
#include "tanvexo/http_server.hpp"
#include "web/ctx.hpp"
#include "web/web_service.hpp"

using namespace velmarond;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// A server needs far less to answer one connection that has stopped
// sending; a connection still open after this is a fault.
constexpr auto kAnswerDeadline = std::chrono::seconds(5);

uint16_t serverPort() {
  static uint16_t port = [] {
    // Its own working folder: the routes read "global_conf.json" there.
    std::string dir = (std::filesystem::temp_directory_path() / "velmarond-fuzz-http-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    auto ctx = newContext(nullptr, ":memory:", dir + "/global_conf.json");
    init(*ctx);
    // Each reading of the login guard's clock is an hour after the last, so
    // the delay that wrong passwords earn is over before the next input.
    ctx->loginGuard = std::make_shared<LoginGuard>([t = int64_t{0}]() mutable { return t += 3600000; }, sleepAsync);
    static std::shared_ptr<HttpServer> server = newWebServer();
    spawn(server->serve([ctx] { return std::any(ctx); }, 0, "127.0.0.1"));
    velmarond::testing::runLoopUntil([] { return server->localPort() != 0; }, std::chrono::seconds(5));
    if (server->localPort() == 0) std::abort();
    return server->localPort();
  }();
  return port;
}

// A client connected to the server. The connection is made through the
// loop: a blocking connect fails with EINTR when one of libFuzzer's signals
// comes in the middle, while the loop's wait goes on after one. A connect
// that fails anyway (a backlog full of the last inputs' connections) is
// tried again a few times before it counts as a fault.
std::unique_ptr<tcp::socket> connectClient(EventLoop& loop, uint16_t port) {
  constexpr int kTries = 5;
  std::string failure;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    auto client = std::make_unique<tcp::socket>(loop.io());
    auto result = std::make_shared<std::optional<boost::system::error_code>>();
    client->async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port),
                          [result](boost::system::error_code ec) { *result = ec; });
    velmarond::testing::runLoopUntil([&] { return result->has_value(); }, kAnswerDeadline);
    if (result->has_value() && !**result) return client;
    failure = result->has_value() ? (*result)->message() : "no answer";
    boost::system::error_code ignored;
    client->close(ignored);
    velmarond::testing::runLoopUntil([&] { return result->has_value(); }, std::chrono::seconds(1));
  }
  FUZZ_CHECK(false, "connect: " + failure);
  return nullptr;
}

}  // namespace

// The server serves until the process ends, as in the program, and the
// connection of the last input may still be closing then: what they hold is
// freed by no one at exit, which is no leak. libFuzzer's leak check after
// each input, while the event loop still holds them, stays on.
extern "C" const char* __asan_default_options() { return "leak_check_at_exit=0"; }

FUZZ_TARGET(http_request) {
  const uint16_t port = serverPort();
  EventLoop& loop = EventLoop::current();
  std::unique_ptr<tcp::socket> connected = connectClient(loop, port);
  tcp::socket& client = *connected;
  // The server reads while the client writes: the input goes in the
  // background, then the client stops sending.
  bool sent = false, closed = false;
  asio::async_write(client, asio::buffer(data.data(), data.size()), [&](boost::system::error_code, size_t) {
    boost::system::error_code ignored;
    client.shutdown(tcp::socket::shutdown_send, ignored);
    sent = true;
  });
  std::string reply;
  std::array<char, 4096> chunk;
  std::function<void()> readMore = [&] {
    client.async_read_some(asio::buffer(chunk), [&](boost::system::error_code ec, size_t n) {
      reply.append(chunk.data(), n);
      if (ec || reply.size() > (1u << 20))
        closed = true;
      else
        readMore();
    });
  };
  readMore();
  const bool finished = velmarond::testing::runLoopUntil([&] { return sent && closed; }, kAnswerDeadline);
  boost::system::error_code ignored;
  client.close(ignored);
  velmarond::testing::runLoopUntil([&] { return sent && closed; }, std::chrono::seconds(1));  // the handlers see the close
  FUZZ_CHECK(finished, "connection still open " + std::to_string(kAnswerDeadline.count()) + " s after the request");
  FUZZ_CHECK(reply.empty() || reply.starts_with("HTTP/1.1 ") || reply.starts_with("HTTP/1.0 "), reply.substr(0, 64));
}
