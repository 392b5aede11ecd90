// The HTTP/1.1 listener and the WebSocket endpoint, on Boost.Beast: request
// parsing and the WebSocket protocol. Which connections are served, wait or
// are closed is the admission's to say; this file moves the bytes.
#include "tanvexo/http_transport.hpp"

#include <utility>  // before Asio and Beast

#include <malloc.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>

#include "log.hpp"
#include "tanvexo/admission.hpp"
#include "tanvexo/deadline.hpp"
#include "tanvexo/tcp_connection.hpp"

namespace velmarond {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool hasValue(const HttpHeaders& headers, std::string_view name, std::string_view value) {
  const auto* values = headers.values(name);
  if (values == nullptr) return false;
  for (const std::string& v : *values)
    if (equalsIgnoreCase(v, value)) return true;
  return false;
}

HttpRequest toHttpRequest(http::request<http::string_body>& req, const std::shared_ptr<TcpConnection>& conn) {
  HttpRequest out;
  out.client = conn;
  out.method = std::string(req.method_string());
  for (const auto& field : req) {
    std::string_view value = sv(field.value());
    for (;;) {
      size_t comma = value.find(',');
      out.headers.add(sv(field.name_string()), std::string(trimmed(value.substr(0, comma))));
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  out.versionMajor = static_cast<int>(req.version() / 10);
  out.versionMinor = static_cast<int>(req.version() % 10);
  out.url = parseRequestTarget(sv(req.target()));
  out.peerAddress = conn->peerAddress;
  out.body = std::move(req.body());
  return out;
}

// The methods the listener serves; any other is a bad request line.
bool isServedMethod(http::verb method) {
  switch (method) {
    case http::verb::get:
    case http::verb::post:
    case http::verb::head:
    case http::verb::put:
    case http::verb::delete_:
    case http::verb::patch:
    case http::verb::options:
    case http::verb::connect:
    case http::verb::trace:
      return true;
    default:
      return false;
  }
}

// The framing faults that make a request unsafe to read or to answer on a
// shared connection: a transfer coding other than exactly "chunked" (or
// beside a Content-Length, where the two could disagree about where the
// body ends), and an HTTP/1.1 request without exactly one Host.
bool badFraming(const http::request_parser<http::string_body>& parser) {
  const auto& req = parser.get();
  size_t codings = req.count(http::field::transfer_encoding);
  if (codings > 0) {
    if (codings != 1 || req.count(http::field::content_length) != 0) return true;
    if (!equalsIgnoreCase(trimmed(sv(req[http::field::transfer_encoding])), "chunked")) return true;
  }
  return req.version() == 11 && req.count(http::field::host) != 1;
}

// The listener's own reply status for a failed read; 0 when the
// connection is just to be dropped.
int rejectStatus(const error_code& ec) {
  if (ec == http::error::body_limit) return 413;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return 0;
  if (ec.category() == http::make_error_code(http::error::bad_method).category()) return 400;
  return 0;
}

class BeastListener : public HttpListener, public std::enable_shared_from_this<BeastListener> {
 public:
  BeastListener(size_t maxBody, const TransportLimits& limits)
      : maxBody_(maxBody),
        limits_(limits),
        admission_(std::make_shared<Admission>(
            AdmissionLimits{.placesPerClient = limits.connectionsPerClient,
                            .waitingPerClient = limits.waitingPerClient,
                            .waiting = limits.waitingConnections,
                            .reserve = kDescriptorReserve,
                            .recountMs = limits.descriptorRecount.count()},
            processDescriptors())) {}

  Future<void> serve(std::string address, uint16_t port, HttpDispatch dispatch) override {
    return run(shared_from_this(), std::move(address), port, std::move(dispatch));
  }
  uint16_t localPort() const override { return port_; }

 private:
  // Descriptors kept free at all times, five in all however many requests
  // are being served, for what their handlers open (a file, the database,
  // a connection of their own).
  static constexpr size_t kDescriptorReserve = 5;
  static constexpr int64_t kReservePauseMs = 100;
  // The pause before accepting again after the system ran short of
  // descriptors or memory.
  static constexpr int64_t kAcceptRetryPauseMs = 100;
  // Socket records made at once ahead of need.
  static constexpr size_t kSocketRecordBatch = 64;
  // How long after a crowd of connections has gone the memory they left
  // free is handed back to the system: by then the last of them has ended.
  static constexpr int64_t kTrimDelayMs = 1000;

  static Future<void> run(std::shared_ptr<BeastListener> self, std::string address, uint16_t port,
                          HttpDispatch dispatch) {
    Future<tcp::acceptor> listening = listenOn(address, port);
    tcp::acceptor acceptor = co_await listening;
    error_code ec;
    self->port_ = acceptor.local_endpoint(ec).port();
    self->dispatch_ = std::move(dispatch);
    // The dispatch holds the server that holds this listener: it is let go
    // when the listener ends, a loop's end that destroys this frame included.
    struct ForgetDispatch {
      BeastListener& listener;
      ~ForgetDispatch() { listener.dispatch_ = nullptr; }
    } forgetDispatch{*self};
    self->admission_->onCrowdGone([weak = self->weak_from_this()] {
      if (auto listener = weak.lock()) listener->trimSoon();
    });

    bool shortage = false;
    for (;;) {
      // Short of descriptors, connections that wait for a request make
      // room, those waiting longest first: a new client is not kept out by
      // idle or dawdling ones.
      while (!self->admission_->makeRoom()) {
        Future<void> pause = sleepAsync(kReservePauseMs);
        co_await pause;
      }
      if (self->admission_->held() >= self->socketRecords_ && self->admission_->spare() >= 2 * kSocketRecordBatch)
        self->socketRecords_ = self->admission_->held() + makeSocketRecords(kSocketRecordBatch);
      std::optional<tcp::socket> socket;
      error_code acceptError;
      try {
        Future<tcp::socket> accepting = acceptor.async_accept(useFuture);
        socket.emplace(co_await accepting);
      } catch (const AsioError& e) {
        // A client that gave up during the handshake is no failure of ours.
        if (e.code == asio::error::connection_aborted || e.code == asio::error::try_again) continue;
        if (!isResourceShortage(e.code)) throw;
        acceptError = e.code;
      }
      if (acceptError) {
        // The waiting client stays in the backlog; one line for the whole
        // episode, however many tries it takes.
        if (!shortage)
          self->shortageLines_.log("cannot accept a connection: " + acceptError.message() + "; trying again");
        shortage = true;
        self->admission_->recount();
        Future<void> pause = sleepAsync(kAcceptRetryPauseMs);
        co_await pause;
        continue;
      }
      shortage = false;
      Admission::Descriptor descriptor = self->admission_->hold();
      closeOnExec(socket->native_handle());
      auto peer = socket->remote_endpoint(ec);
      if (ec) continue;  // gone already
      socket->set_option(tcp::no_delay(true), ec);
      // Replies are written straight from the handler when the socket
      // takes them whole.
      socket->non_blocking(true, ec);
      auto conn = std::make_shared<TcpConnection>(std::move(*socket), self->limits_, peer.address().to_string(),
                                                  std::move(descriptor));
      conn->seat = self->admission_->admit(conn->peerAddress, [weak = conn->weak_from_this()] {
        if (auto c = weak.lock()) c->shut();
      });
      serveWhenPlaced(self, conn);
    }
  }

  // Hands memory left free by a crowd of connections back to the system a
  // little later, once for all that end meanwhile.
  void trimSoon() {
    if (trimPending_) return;
    trimPending_ = true;
    sleepAsync(kTrimDelayMs).addCallback([weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        self->trimPending_ = false;
        malloc_trim(0);
      }
    });
  }

  static bool parsed(const http::request_parser<http::string_body>& parser, bool whole) {
    return whole ? parser.is_done() : parser.is_header_done();
  }

  // Feeds the parser from buffer, and from the socket when buffer runs dry,
  // until it has the request's head (or, with whole, the whole request).
  // Every byte the parser takes counts: taken grows by it, and the bytes it
  // takes beyond the body's content (the head, chunk lines and extensions,
  // trailers) plus those it waits to see whole may not pass framingLimit;
  // past it the request fails with body_limit. A failed read gives its
  // error.
  static Future<error_code> parse(std::shared_ptr<TcpConnection> conn, beast::flat_buffer& buffer,
                                  http::request_parser<http::string_body>& parser, bool whole, size_t framingLimit,
                                  size_t& taken) {
    for (;;) {
      if (parsed(parser, whole)) co_return error_code{};
      error_code ec;
      if (buffer.size() > 0) {
        size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        taken += used;
        if (ec && ec != http::error::need_more) co_return ec;
      }
      const error_code tooLong(whole ? http::error::body_limit : http::error::header_limit);
      const size_t framing = taken - parser.get().body().size();
      if (framing > framingLimit) co_return tooLong;
      if (parsed(parser, whole)) co_return error_code{};
      // What the parser waits to see whole counts already.
      if (framing + buffer.size() > framingLimit || buffer.size() >= buffer.max_size()) co_return tooLong;
      // The limit may have passed while the last read's data waited to be
      // handled, when its cancel found no read to end.
      if (conn->readLimit.fired()) co_return error_code(asio::error::operation_aborted);
      // Room for the rest of what the parser waits for, and no more.
      ReadSome<beast::flat_buffer> reading{conn->socket, buffer, buffer.max_size() - buffer.size()};
      co_await reading;
      if (reading.ec == asio::error::eof) {
        // As the parser sees it: the end of a message without a length, or
        // one cut short.
        if (!parser.got_some()) co_return error_code(http::error::end_of_stream);
        parser.put_eof(ec);
        co_return ec ? ec : error_code(http::error::partial_message);
      }
      if (reading.ec) co_return reading.ec;
    }
  }

  // Serves a connection just accepted once it has a place. Until then it
  // holds its socket and its seat, and nothing for serving it: a crowd that
  // waits costs as little as it can.
  static void serveWhenPlaced(std::shared_ptr<BeastListener> self, std::shared_ptr<TcpConnection> conn) {
    // The wait for a place counts against the time limit of the first
    // request's head.
    conn->readLimit.set(self->limits_.headerTime, [weak = conn->weak_from_this()] {
      if (auto c = weak.lock()) {
        if (c->seat) c->seat->giveUp();
        error_code ignored;
        c->socket.cancel(ignored);
      }
    });
    const Future<void>& turn = conn->seat->turn();
    if (turn.finished())
      serve(std::move(self), std::move(conn));
    else
      turn.addCallback([self, conn] { serve(self, conn); });
  }

  // serveConnection runs on its own and catches what a client can cause, a
  // turn that failed included; anything else that escapes it ends its
  // connection alone, with a line.
  static void serve(std::shared_ptr<BeastListener> self, std::shared_ptr<TcpConnection> conn) {
    Future<void> served = serveConnection(self, std::move(conn));
    served.addCallback([served, weak = self->weak_from_this()] {
      auto listener = weak.lock();
      if (served.failed() && listener) listener->failureLines_.log("connection closed: " + describeError(served.error()));
    });
  }

  static Future<void> serveConnection(std::shared_ptr<BeastListener> self, std::shared_ptr<TcpConnection> conn) {
    // The connection's place goes to the next of its address as soon as it
    // no longer serves, whatever still holds the connection.
    struct SeatEnd {
      TcpConnection& conn;
      ~SeatEnd() { conn.seat.reset(); }
    } seatEnd{*conn};
    const TransportLimits& limits = self->limits_;
    Future<void> turn = conn->seat->turn();
    try {
      // Nothing is read meanwhile.
      co_await turn;
    } catch (...) {
      conn->shut();
      co_return;
    }
    // Its own copy: the listener lets go of its dispatch when it ends, and
    // a connection still served then finishes with this one.
    const HttpDispatch dispatch = self->dispatch_;
    if (!dispatch) {
      conn->shut();
      co_return;
    }
    Admission::Seat& seat = *conn->seat;
    // Holds at most one request's head, or its framing, while the parser
    // waits for it whole; what it holds beyond is the next request.
    beast::flat_buffer buffer(limits.headBytes + limits.framingBytes);
    bool servedOne = false;
    for (;;) {
      if (servedOne && buffer.size() == 0) {
        // Kept alive: the next request has until the idle limit to begin,
        // and the connection holds no buffer meanwhile.
        buffer.shrink_to_fit();
        conn->readLimit.set(limits.keepAliveIdle, conn->cancelReads());
        seat.idle();
        ReadSome<beast::flat_buffer> waiting{conn->socket, buffer, kReadBytes};
        co_await waiting;
        if (waiting.ec) break;
      }
      if (servedOne) {
        seat.readingHead();
        conn->readLimit.set(limits.headerTime, conn->cancelReads());
      }
      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(limits.headBytes));
      parser.body_limit(self->maxBody_);
      parser.eager(false);
      size_t taken = 0;
      error_code readError;
      bool timedOut = false;
      {
        Future<error_code> headerRead = parse(conn, buffer, parser, false, limits.headBytes, taken);
        readError = co_await headerRead;
        timedOut = readError && conn->readLimit.fired();
      }
      int reject = 0;
      if (!readError) {
        seat.busy();
        const auto& req = parser.get();
        if (badFraming(parser) || !isServedMethod(req.method())) {
          reject = 400;
        } else if (req.method() == http::verb::post && !parser.content_length()) {
          reject = 411;
        } else if (!parser.is_done()) {
          conn->readLimit.set(limits.bodyTime, conn->cancelReads());
          if (equalsIgnoreCase(trimmed(sv(req[http::field::expect])), "100-continue")) {
            Future<void> interim = conn->write("HTTP/1.1 100 Continue\r\n\r\n");
            co_await interim;
          }
          parser.eager(true);
          Future<error_code> bodyRead = parse(conn, buffer, parser, true, taken + limits.framingBytes, taken);
          readError = co_await bodyRead;
          timedOut = readError && conn->readLimit.fired();
        }
      }
      conn->readLimit.clear();
      if (seat.shutDown()) break;
      if (timedOut) {
        // A request that had begun is told why it ends; a connection that
        // sent nothing is just closed.
        if (parser.got_some() || buffer.size() > 0) reject = 408;
        if (reject == 0) break;
      } else if (readError) {
        reject = rejectStatus(readError);
        if (reject == 0) break;
      }
      if (reject != 0) {
        // The listener's own reply.
        std::string text = httpStatusText(reject);
        Future<void> rejected = closeAfterReply(conn, "HTTP/1.1 " + text + "\r\nContent-Length: " +
                                                          std::to_string(text.size()) +
                                                          "\r\nConnection: close\r\n\r\n" + text);
        co_await rejected;
        co_return;
      }

      HttpRequest request = toHttpRequest(parser.get(), conn);
      bool keepAlive = false;
      if (request.versionMajor == 1 && request.versionMinor == 1)
        keepAlive = !hasValue(request.headers, "connection", "close");
      else if (request.versionMajor == 1 && request.versionMinor == 0)
        keepAlive = hasValue(request.headers, "connection", "keep-alive");

      bool dispatched = true;
      try {
        Future<void> handled = dispatch(std::move(request));
        co_await handled;
      } catch (...) {
        self->failureLines_.log("connection closed: " + describeError(std::current_exception()));
        dispatched = false;
      }
      if (conn->upgraded) co_return;
      if (!dispatched || !keepAlive || conn->peerGone) break;
      // Kept alive, it would hold a place that a waiting connection of its
      // address needs.
      if (seat.othersWait()) break;
      servedOne = true;
    }
    conn->shut();
  }

  // The most a read takes from the socket at once.
  static constexpr size_t kReadBytes = 4096;

  size_t maxBody_;
  const TransportLimits limits_;
  // Called once per request; set when serving starts.
  HttpDispatch dispatch_;
  uint16_t port_ = 0;
  std::shared_ptr<Admission> admission_;
  bool trimPending_ = false;
  size_t socketRecords_ = 0;
  // Lines that clients can cause again and again.
  LogThrottle failureLines_{"connection closed"};
  LogThrottle shortageLines_{"cannot accept a connection"};
};

// The close codes an endpoint may send (RFC 6455, 7.4): those defined for
// the protocol and registered since (1012-1014), and those for libraries
// (3000-3999) and applications (4000-4999); a close frame without a code
// too. The socket layer itself fails the connection on most others (and
// on 1014, which it does not know), but not on those from 5000 up.
bool isAllowedCloseCode(std::uint16_t code) {
  return code == websocket::close_code::none || (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

class BeastWebSocket : public WebSocket, public std::enable_shared_from_this<BeastWebSocket> {
 public:
  BeastWebSocket(tcp::socket socket, const TransportLimits& limits, Admission::Descriptor descriptor)
      : ws_(std::move(socket)),
        writeStall_(limits.writeStall),
        queueLimit_(limits.wsQueueBytes),
        descriptor_(std::move(descriptor)),
        writeLimit_(EventLoop::current().io()) {
    websocket::stream_base::timeout timeouts{};
    // The handshake and the closing handshake are writes too.
    timeouts.handshake_timeout = limits.writeStall;
    timeouts.idle_timeout = limits.wsIdle;
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    ws_.read_message_max(limits.wsMessageBytes);
    ws_.text(true);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close && state_ == WsState::open && !isAllowedCloseCode(ws_.reason().code))
        failOnCloseCode();
    });
  }

  WsState state() const override {
    if (state_ == WsState::open && !ws_.is_open()) return WsState::closed;
    return state_;
  }

  Future<void> sendText(std::shared_ptr<const std::string> text) override {
    if (state() != WsState::open) return failedFuture(std::make_exception_ptr(WebSocketError("websocket is not open")));
    if (queued_ + text->size() > queueLimit_) {
      // A reader this far behind is dropped rather than buffered for.
      shutDown(websocket::close_code::policy_error);
      return failedFuture(std::make_exception_ptr(WebSocketError("websocket send queue over its limit")));
    }
    queued_ += text->size();
    Future<void> sent;
    queue_.emplace_back(std::move(text), sent);
    if (!writing_) pump(shared_from_this());
    return sent;
  }

  size_t queuedBytes() const override { return queued_; }

  Future<std::string> recvText() override { return receive(shared_from_this()); }

  void close() override { shutDown(websocket::close_code::normal); }

  static Future<void> accept(std::shared_ptr<BeastWebSocket> self, http::request<http::empty_body> req) {
    self->state_ = WsState::connecting;
    Future<void> handshake = self->ws_.async_accept(req, useFuture);
    co_await handshake;
    if (self->state_ == WsState::connecting)
      self->state_ = WsState::open;
    else
      closeInBackground(self);  // closed while the handshake ran
  }

 private:
  // The state becomes closed at once and what is queued is dropped; the
  // close frame goes out once the frame in flight, if any, is out.
  void shutDown(websocket::close_code code) {
    WsState s = state();
    state_ = WsState::closed;
    dropQueued();
    if (s != WsState::open) return;
    closeCode_ = code;
    if (!writing_) closeInBackground(shared_from_this());
  }

  // A close frame with a code no endpoint may send fails the connection
  // (1002) instead of being answered with its own code. Started from the
  // layer's close callback, this close goes out at once or, behind a frame
  // in flight, ahead of the layer's own answer, which is then not sent.
  void failOnCloseCode() {
    state_ = WsState::closed;
    dropQueued();
    closeCode_ = websocket::close_code::protocol_error;
    closeInBackground(shared_from_this());
  }

  // Fails every message still waiting and frees what they hold.
  void dropQueued() {
    auto dropped = std::move(queue_);
    queue_.clear();
    for (auto& [text, sent] : dropped) {
      queued_ -= text->size();
      sent.failWith(WebSocketError("websocket closed"));
    }
  }

  // Every way a read ends but with a message is the connection's end, told
  // as a WebSocketError; once closed, nothing is read from the socket.
  static Future<std::string> receive(std::shared_ptr<BeastWebSocket> self) {
    if (self->state() != WsState::open) throw WebSocketError("websocket closed");
    beast::flat_buffer buffer;
    try {
      Future<size_t> reading = self->ws_.async_read(buffer, useFuture);
      co_await reading;
    } catch (const AsioError& e) {
      throw WebSocketError("websocket closed: " + e.code.message());
    }
    if (!self->ws_.got_text()) throw WebSocketError("websocket received a binary message");
    co_return beast::buffers_to_string(buffer.data());
  }

  // Writes the queued messages one after another.
  static Future<void> pump(std::shared_ptr<BeastWebSocket> self) {
    self->writing_ = true;
    while (!self->queue_.empty()) {
      auto [text, sent] = std::move(self->queue_.front());
      self->queue_.pop_front();
      std::exception_ptr error;
      try {
        // A peer that takes nothing for this long is gone or stalled: the
        // socket is closed under the write.
        self->writeLimit_.set(self->writeStall_, [weak = self->weak_from_this()] {
          if (auto ws = weak.lock()) ws->closeSocket();
        });
        Future<size_t> written = self->ws_.async_write(asio::buffer(*text), useFuture);
        co_await written;
      } catch (...) {
        error = std::current_exception();
      }
      self->writeLimit_.clear();
      self->queued_ -= text->size();
      if (!error) {
        sent.complete();
        continue;
      }
      sent.fail(error);
      // The stream is broken: nothing after this message can go out.
      self->state_ = WsState::closed;
      self->dropQueued();
    }
    self->writing_ = false;
    if (self->state_ == WsState::closed && self->ws_.is_open()) closeInBackground(self);
  }

  static Future<void> closeInBackground(std::shared_ptr<BeastWebSocket> self) {
    try {
      Future<void> closed = self->ws_.async_close(self->closeCode_, useFuture);
      co_await closed;
    } catch (const AsioError& e) {
      // A close the peer began is under way in the read, which closes the
      // socket when done (or at its time limit): closing it under that read
      // would have it act on a closed descriptor. Any other failure means
      // the peer is gone or stalled.
      if (e.code == asio::error::operation_aborted) co_return;
    } catch (...) {
    }
    self->closeSocket();
  }

  void closeSocket() {
    error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
    descriptor_.release();
  }

  websocket::stream<tcp::socket> ws_;
  const std::chrono::milliseconds writeStall_;
  const size_t queueLimit_;
  Admission::Descriptor descriptor_;
  Deadline writeLimit_;
  WsState state_ = WsState::connecting;
  websocket::close_code closeCode_ = websocket::close_code::normal;
  bool writing_ = false;
  size_t queued_ = 0;
  std::deque<std::pair<std::shared_ptr<const std::string>, Future<void>>> queue_;
};

// The checks of the opening handshake, made before anything is written so
// that a refused request gets the application's reply rather than one from
// the WebSocket layer.
void checkUpgrade(const http::request<http::empty_body>& req) {
  auto fail = [](const std::string& what) { throw WebSocketError("not a websocket upgrade request: " + what); };
  if (req.version() != 11) fail("HTTP version is not 1.1");
  if (req.method() != http::verb::get) fail("method is not GET");
  if (req.count(http::field::host) == 0) fail("no Host header");
  if (!http::token_list{req[http::field::connection]}.exists("upgrade")) fail("no Connection: upgrade");
  if (!http::token_list{req[http::field::upgrade]}.exists("websocket")) fail("no Upgrade: websocket");
  auto key = req.find(http::field::sec_websocket_key);
  if (key == req.end() || key->value().empty() || key->value().size() > 24) fail("bad Sec-WebSocket-Key");
  if (req[http::field::sec_websocket_version] != "13") fail("Sec-WebSocket-Version is not 13");
}

}  // namespace

std::shared_ptr<HttpListener> newHttpListener(size_t maxBody, TransportLimits limits) {
  return std::make_shared<BeastListener>(maxBody, limits);
}

uint16_t httpPortOf(int64_t port) { return static_cast<uint16_t>(static_cast<uint64_t>(port) & 0xFFFFu); }

Future<std::shared_ptr<WebSocket>> upgradeWebSocket(HttpRequest request) {
  auto conn = std::dynamic_pointer_cast<TcpConnection>(request.client);
  if (!conn || conn->upgraded || !conn->socket.is_open())
    throw WebSocketError("the request's connection cannot be taken over");
  http::request<http::empty_body> req;
  req.method_string(request.method);
  std::string target = request.url.path;
  if (!request.url.query.empty()) target += "?" + request.url.query;
  req.target(target);
  req.version(static_cast<unsigned>(request.versionMajor * 10 + request.versionMinor));
  for (const auto& [name, values] : request.headers.entries()) {
    std::string joined;
    for (const std::string& v : values) {
      if (!joined.empty()) joined += ", ";
      joined += v;
    }
    req.set(name, joined);
  }
  checkUpgrade(req);
  conn->upgraded = true;
  // A websocket is bounded by its own cap, not by its address's places.
  if (conn->seat) conn->seat->leave();
  auto ws = std::make_shared<BeastWebSocket>(std::move(conn->socket), conn->limits, std::move(conn->descriptor));
  Future<void> handshake = BeastWebSocket::accept(ws, std::move(req));
  co_await handshake;
  co_return std::static_pointer_cast<WebSocket>(ws);
}

}  // namespace velmarond
