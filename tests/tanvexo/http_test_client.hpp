// A raw TCP client for the HTTP and WebSocket tests. It runs on the calling
// thread's event loop, beside the server under test, and every wait on it is
// bounded.
#pragma once

#include <utility>  // before Asio

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <chrono>
#include <cctype>
#include <memory>
#include <optional>
#include <string>

#include "async/event_loop.hpp"
#include "support/test_support.hpp"

namespace velmarond::testing {

class RawClient : public std::enable_shared_from_this<RawClient> {
 public:
  using tcp = boost::asio::ip::tcp;

  // from: the local address the client connects from (any of 127/8).
  static std::shared_ptr<RawClient> connect(uint16_t port, const std::string& from = "") {
    auto c = std::shared_ptr<RawClient>(new RawClient());
    if (!from.empty()) {
      boost::system::error_code ec;
      c->socket_.open(tcp::v4(), ec);
      if (!ec) c->socket_.bind(tcp::endpoint(boost::asio::ip::make_address(from), 0), ec);
    }
    c->socket_.async_connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port),
                             [c](const boost::system::error_code& ec) {
                               c->connected_ = !ec;
                               if (ec)
                                 c->closed_ = true;
                               else {
                                 c->readMore();
                                 c->flush();
                               }
                             });
    return c;
  }

  // Queues data behind what is already being written.
  void send(std::string data) {
    pending_ += data;
    flush();
  }

  // Waits for one whole response (headers and Content-Length body; 1xx has
  // none; without Content-Length, up to the end of the stream) and takes it
  // off the buffer; none when the deadline passed first.
  std::optional<std::string> response(std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
    std::optional<std::string> out;
    runLoopUntil([&] { return (out = takeResponse()).has_value(); }, deadline);
    return out;
  }

  // Waits for at least n bytes and takes exactly n.
  std::optional<std::string> bytes(size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
    if (!runLoopUntil([&] { return received_.size() >= n; }, deadline)) return std::nullopt;
    std::string out = received_.substr(0, n);
    received_.erase(0, n);
    return out;
  }

  // Waits until the server closed the connection.
  bool waitClosed(std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
    return runLoopUntil([&] { return closed_; }, deadline);
  }

  bool waitConnected(std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
    return runLoopUntil([&] { return connected_ || closed_; }, deadline) && connected_;
  }

  // Waits until everything sent has been written.
  bool waitSent(std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
    return runLoopUntil([&] { return !writing_ && pending_.empty(); }, deadline);
  }

  void closeNow() {
    boost::system::error_code ec;
    socket_.close(ec);
  }

  // Stops taking data off the socket (after the read in flight), so that
  // the server's writes back up as behind a stalled reader; resume takes
  // it up again.
  void pauseReading() { paused_ = true; }
  void resumeReading() {
    if (!paused_) return;
    paused_ = false;
    if (!reading_ && !closed_) readMore();
  }

  const std::string& received() const { return received_; }
  bool closed() const { return closed_; }

 private:
  RawClient() : socket_(EventLoop::current().io()) {}

  void readMore() {
    auto self = shared_from_this();
    reading_ = true;
    socket_.async_read_some(boost::asio::buffer(chunk_), [self](const boost::system::error_code& ec, size_t n) {
      self->reading_ = false;
      self->received_.append(self->chunk_.data(), n);
      if (ec)
        self->closed_ = true;
      else if (!self->paused_)
        self->readMore();
    });
  }

  void flush() {
    if (writing_ || pending_.empty() || !connected_) return;
    writing_ = true;
    auto data = std::make_shared<std::string>(std::move(pending_));
    pending_.clear();
    auto self = shared_from_this();
    boost::asio::async_write(socket_, boost::asio::buffer(*data),
                             [self, data](const boost::system::error_code&, size_t) {
                               self->writing_ = false;
                               self->flush();
                             });
  }

  std::optional<std::string> takeResponse() {
    size_t end = received_.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    size_t total = end + 4;
    std::string head = received_.substr(0, end);
    bool interim = head.rfind("HTTP/1.1 1", 0) == 0;
    std::string lower = head;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    size_t cl = lower.find("\r\ncontent-length:");
    if (cl != std::string::npos) {
      total += std::stoul(head.substr(cl + 17));
    } else if (!interim) {
      if (!closed_) return std::nullopt;
      total = received_.size();
    }
    if (received_.size() < total) return std::nullopt;
    std::string out = received_.substr(0, total);
    received_.erase(0, total);
    return out;
  }

  tcp::socket socket_;
  std::array<char, 4096> chunk_{};
  std::string received_;
  std::string pending_;
  bool connected_ = false;
  bool writing_ = false;
  bool closed_ = false;
  bool paused_ = false;
  bool reading_ = false;
};

// A GET request; extra: more header lines, each ending in CR LF.
inline std::string get(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
}

// A POST request with a Content-Length body.
inline std::string post(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

// A response cut into its head (status line and headers, without the blank
// line's CR LF) and its body.
struct Reply {
  std::string head;
  std::string body;
};

inline Reply split(const std::string& raw) {
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return {raw, ""};
  return {raw.substr(0, end), raw.substr(end + 4)};
}

// One request on a new connection; its whole response, or "" when none
// came in time.
inline std::string exchange(uint16_t port, std::string request) {
  auto client = RawClient::connect(port);
  client->send(std::move(request));
  return client->response().value_or("");
}

}  // namespace velmarond::testing
