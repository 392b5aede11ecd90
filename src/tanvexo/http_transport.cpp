// The one translation unit that carries Boost.Beast: request parsing and the
// WebSocket protocol.
#include "tanvexo/http_transport.hpp"

#include <utility>  // before Asio and Beast

#include <sys/resource.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <coroutine>
#include <deque>
#include <filesystem>
#include <list>
#include <unordered_map>

#include "log.hpp"
#include "tanvexo/deadline.hpp"

namespace velmarond {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Errors that mean the peer has gone or never finished its request.
bool isDisconnect(const error_code& ec) {
  return ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::connection_aborted || ec == asio::error::not_connected ||
         ec == asio::error::shut_down || ec == asio::error::eof;
}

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

// Whether another connection may be taken while keeping `reserve`
// descriptors for the requests of those already open.
bool descriptorsAvailable(size_t reserve) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
  std::error_code ec;
  size_t open = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++open;
  return open + reserve < limit.rlim_cur;
}

// Reads what the socket has into a buffer, waiting for it, and resumes the
// awaiting coroutine straight from the loop's handler rather than a turn
// later. Awaited as a named object by the coroutine that owns the socket.
struct ReadSome {
  ReadSome(tcp::socket& s, asio::mutable_buffer b) : socket(s), into(b) {}

  tcp::socket& socket;
  asio::mutable_buffer into;
  error_code ec;
  size_t got = 0;

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    socket.async_read_some(into, [this, h](const error_code& e, size_t n) {
      ec = e;
      got = n;
      h.resume();
    });
  }
  size_t await_resume() const noexcept { return got; }
};

class TcpConnection : public HttpConnection, public std::enable_shared_from_this<TcpConnection> {
 public:
  TcpConnection(tcp::socket s, const TransportLimits& bounds, std::string peer)
      : socket(std::move(s)),
        limits(bounds),
        peerAddress(std::move(peer)),
        readLimit(EventLoop::current().io()),
        writeLimit(EventLoop::current().io()) {}

  // Written at once when the socket takes it all, which a reply almost
  // always does; otherwise the rest goes out from the loop, under the write
  // time limit. Writes go out in the order of the calls.
  Future<void> write(std::string data) override {
    // An upgraded connection belongs to its websocket: a reply to the
    // request that upgraded it (the error hook's, say) has nowhere to go.
    if (peerGone || upgraded) return readyFuture();
    if (lastWrite_.finished())
      lastWrite_ = send(std::move(data));
    else
      lastWrite_ = writeAfter(shared_from_this(), lastWrite_, std::move(data));
    return lastWrite_;
  }

  // The action of a read time limit: the pending read ends with
  // operation_aborted.
  std::function<void()> cancelReads() {
    return [weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        error_code ignored;
        self->socket.cancel(ignored);
      }
    };
  }

  // Ends the connection at once (its pending operations end too).
  void shut() {
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  tcp::socket socket;
  const TransportLimits limits;
  std::string peerAddress;
  // The time limit of the request being read (or of the wait for it) and
  // that of a write the socket could not take at once.
  Deadline readLimit;
  Deadline writeLimit;
  // Set when a WebSocket took the socket over.
  bool upgraded = false;
  bool peerGone = false;
  // Where the connection stands in the listener's list of kept-alive
  // connections waiting for their next request; only while it waits.
  std::optional<std::list<std::weak_ptr<TcpConnection>>::iterator> idleEntry;

 private:
  // Sends data now, with no write of this connection in flight.
  Future<void> send(std::string data) {
    error_code ec;
    size_t sent = socket.send(asio::buffer(data), 0, ec);
    if (!ec && sent == data.size()) return readyFuture();
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      if (!isDisconnect(ec)) return failedFuture(std::make_exception_ptr(AsioError(ec)));
      peerGone = true;
      return readyFuture();
    }
    if (ec) sent = 0;
    data.erase(0, sent);
    return writeRest(shared_from_this(), std::move(data));
  }

  // Sends data once the write before it is out. It is the last write now,
  // or a later one chains onto it: either way it sends by itself rather
  // than through write, which would make it wait for itself.
  static Future<void> writeAfter(std::shared_ptr<TcpConnection> self, Future<void> previous, std::string data) {
    co_await previous;
    if (self->peerGone || self->upgraded) co_return;
    Future<void> sent = self->send(std::move(data));
    co_await sent;
  }

  static Future<void> writeRest(std::shared_ptr<TcpConnection> self, std::string data) {
    try {
      // A client that stops reading is treated as gone: its socket is
      // closed, which ends the write and the connection.
      self->writeLimit.set(self->limits.writeStall, [weak = self->weak_from_this()] {
        if (auto conn = weak.lock()) {
          conn->peerGone = true;
          error_code ignored;
          conn->socket.close(ignored);
        }
      });
      Future<size_t> written = asio::async_write(self->socket, asio::buffer(data), useFuture);
      co_await written;
      self->writeLimit.clear();
    } catch (const AsioError& e) {
      self->writeLimit.clear();
      // Once the peer has gone, later writes are dropped without a system
      // call: they would fail the same way.
      if (!isDisconnect(e.code) && !self->peerGone) throw;
      self->peerGone = true;
    }
  }

  Future<void> lastWrite_ = readyFuture();
};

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

// The error of an operation; none when it succeeded.
template <class T>
Future<error_code> failureOf(Future<T> operation) {
  error_code failure;
  try {
    co_await operation;
  } catch (const AsioError& e) {
    failure = e.code;
  } catch (...) {
    logLine("connection closed: " + describeError(std::current_exception()));
    failure = asio::error::fault;
  }
  co_return failure;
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

// Errors of accept that mean "no descriptor or memory right now": accepting
// pauses and tries again.
bool isResourceShortage(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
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
  BeastListener(size_t maxBody, const TransportLimits& limits) : maxBody_(maxBody), limits_(limits) {}

  Future<void> serve(std::string address, uint16_t port, HttpDispatch dispatch) override {
    return run(shared_from_this(), std::move(address), port, std::move(dispatch));
  }
  uint16_t localPort() const override { return port_; }

 private:
  // Descriptors kept in reserve for each request being served.
  static constexpr size_t kDescriptorReserve = 5;
  static constexpr int64_t kReservePauseMs = 100;
  // The pause before accepting again after the system ran short of
  // descriptors or memory.
  static constexpr int64_t kAcceptRetryPauseMs = 100;
  // How long, and how much, of what a refused client still sends is read
  // and dropped before its connection is closed. The amount covers what a
  // client can have in flight when the reply reaches it (its send buffer
  // and ours, each up to a few MiB): closing with any of that unread
  // resets the connection, and the reset takes the reply with it.
  static constexpr std::chrono::seconds kRejectDrainTime{2};
  static constexpr size_t kRejectDrainBytes = size_t{16} << 20;

  static Future<void> run(std::shared_ptr<BeastListener> self, std::string address, uint16_t port,
                          HttpDispatch dispatch) {
    asio::io_context& io = EventLoop::current().io();
    error_code ec;
    tcp::endpoint endpoint;
    auto ip = asio::ip::make_address(address, ec);
    if (!ec) {
      endpoint = tcp::endpoint(ip, port);
    } else {
      tcp::resolver resolver(io);
      std::string service = std::to_string(port);
      auto resolving = resolver.async_resolve(address, service, useFuture);
      auto results = co_await resolving;
      if (results.empty()) throw OSError("cannot resolve listening address " + address);
      endpoint = results.begin()->endpoint();
    }
    tcp::acceptor acceptor(io);
    const std::string where = "cannot listen on " + address + ":" + std::to_string(port);
    auto check = [&where](const error_code& e) {
      if (e) throw AsioError(e, where);
    };
    acceptor.open(endpoint.protocol(), ec);
    check(ec);
    closeOnExec(acceptor.native_handle());
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    check(ec);
    acceptor.bind(endpoint, ec);
    check(ec);
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    check(ec);
    self->port_ = acceptor.local_endpoint(ec).port();

    bool shortage = false;
    for (;;) {
      // Short of descriptors, the connections that wait longest for a next
      // request make room first: a new client is not kept out by idle ones.
      while (!descriptorsAvailable(kDescriptorReserve))
        if (!self->closeOldestIdle() && !self->closeOldestWaiting()) co_await sleepAsync(kReservePauseMs);
      std::optional<tcp::socket> socket;
      error_code acceptError;
      try {
        socket.emplace(co_await acceptor.async_accept(useFuture));
      } catch (const AsioError& e) {
        // A client that gave up during the handshake is no failure of ours.
        if (e.code == asio::error::connection_aborted || e.code == asio::error::try_again) continue;
        if (!isResourceShortage(e.code)) throw;
        acceptError = e.code;
      }
      if (acceptError) {
        // The waiting client stays in the backlog; one line for the whole
        // episode, however many tries it takes.
        if (!shortage) logLine("cannot accept a connection: " + acceptError.message() + "; trying again");
        shortage = true;
        co_await sleepAsync(kAcceptRetryPauseMs);
        continue;
      }
      shortage = false;
      closeOnExec(socket->native_handle());
      auto peer = socket->remote_endpoint(ec);
      if (ec) continue;  // gone already
      std::string peerAddress = peer.address().to_string();
      // Over its address's share, a connection waits unread for one of
      // that address's connections to end.
      size_t& held = self->perClient_[peerAddress];
      const bool overShare = held >= self->limits_.connectionsPerClient;
      if (!overShare) ++held;
      socket->set_option(tcp::no_delay(true), ec);
      // Replies are written straight from the handler when the socket
      // takes them whole.
      socket->non_blocking(true, ec);
      auto conn = std::make_shared<TcpConnection>(std::move(*socket), self->limits_, std::move(peerAddress));
      // Runs on its own; it catches every failure of the connection.
      serveConnection(self, conn, dispatch, overShare);
    }
  }

  // A connection over its address's share, waiting for its turn.
  struct Waiter {
    std::weak_ptr<TcpConnection> conn;
    std::string address;
    Future<void> turn;
  };

  // Hands the connection's place in its address's count, when the
  // connection ends, to the longest waiting connection of that address, or
  // gives it back.
  struct ClientSlot {
    std::shared_ptr<BeastListener> listener;
    std::string address;
    ClientSlot(std::shared_ptr<BeastListener> l, std::string a) : listener(std::move(l)), address(std::move(a)) {}
    ClientSlot(const ClientSlot&) = delete;
    ClientSlot& operator=(const ClientSlot&) = delete;
    ~ClientSlot() {
      for (Waiter& w : listener->waiting_) {
        if (w.address == address && !w.turn.finished()) {
          w.turn.complete();
          return;
        }
      }
      auto it = listener->perClient_.find(address);
      if (it != listener->perClient_.end() && --it->second == 0) listener->perClient_.erase(it);
    }
  };

  // Closes the connection that has waited longest for its address's turn;
  // false when none waits.
  bool closeOldestWaiting() {
    for (Waiter& w : waiting_) {
      if (w.turn.finished()) continue;
      w.turn.failWith(OSError("closed to make room"));
      if (auto conn = w.conn.lock()) conn->shut();
      return true;
    }
    return false;
  }

  // Closes the connection (of address, when one is given) that has waited
  // longest for its next request; false when none waits.
  bool closeOldestIdle(const std::string& address = "") {
    for (auto it = idle_.begin(); it != idle_.end();) {
      auto conn = it->lock();
      if (!conn) {
        it = idle_.erase(it);
        continue;
      }
      if (!address.empty() && conn->peerAddress != address) {
        ++it;
        continue;
      }
      idle_.erase(it);
      conn->idleEntry.reset();
      conn->shut();
      return true;
    }
    return false;
  }

  bool hasWaiter(const std::string& address) const {
    for (const Waiter& w : waiting_)
      if (w.address == address && !w.turn.finished()) return true;
    return false;
  }

  void enterIdle(const std::shared_ptr<TcpConnection>& conn) {
    conn->idleEntry = idle_.insert(idle_.end(), conn);
  }
  void leaveIdle(const std::shared_ptr<TcpConnection>& conn) {
    if (conn->idleEntry) idle_.erase(*conn->idleEntry);
    conn->idleEntry.reset();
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
      size_t room = std::min(buffer.max_size() - buffer.size(), kReadBytes);
      ReadSome reading{conn->socket, buffer.prepare(room)};
      size_t got = co_await reading;
      if (reading.ec == asio::error::eof) {
        // As the parser sees it: the end of a message without a length, or
        // one cut short.
        if (!parser.got_some()) co_return error_code(http::error::end_of_stream);
        parser.put_eof(ec);
        co_return ec ? ec : error_code(http::error::partial_message);
      }
      if (reading.ec) co_return reading.ec;
      buffer.commit(got);
    }
  }

  static Future<void> serveConnection(std::shared_ptr<BeastListener> self, std::shared_ptr<TcpConnection> conn,
                                      HttpDispatch dispatch, bool overShare) {
    const TransportLimits& limits = self->limits_;
    if (overShare) {
      // Nothing is read meanwhile; the wait counts against the time limit
      // of the request's head.
      Future<void> turn;
      auto entry = self->waiting_.insert(self->waiting_.end(), Waiter{conn, conn->peerAddress, turn});
      // A kept-alive connection of the same address that waits for a next
      // request gives its place up first.
      self->closeOldestIdle(conn->peerAddress);
      conn->readLimit.set(limits.headerTime, [turn] {
        if (!turn.finished()) turn.failWith(OSError("no turn within the time limit"));
      });
      bool given = true;
      try {
        co_await turn;
      } catch (...) {
        given = false;
      }
      self->waiting_.erase(entry);
      if (!given) {
        conn->shut();
        co_return;
      }
    }
    ClientSlot slot(self, conn->peerAddress);
    // Holds at most one request's head, or its framing, while the parser
    // waits for it whole; what it holds beyond is the next request.
    beast::flat_buffer buffer(limits.headBytes + limits.framingBytes);
    bool servedOne = false;
    for (;;) {
      if (servedOne && buffer.size() == 0) {
        // Kept alive: the next request has until the idle limit to begin.
        conn->readLimit.set(limits.keepAliveIdle, conn->cancelReads());
        self->enterIdle(conn);
        ReadSome waiting{conn->socket, buffer.prepare(kReadBytes)};
        size_t got = co_await waiting;
        self->leaveIdle(conn);
        if (waiting.ec) break;
        buffer.commit(got);
      }
      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(limits.headBytes));
      parser.body_limit(self->maxBody_);
      parser.eager(false);
      size_t taken = 0;
      error_code readError;
      bool timedOut = false;
      conn->readLimit.set(limits.headerTime, conn->cancelReads());
      {
        Future<error_code> headerRead = parse(conn, buffer, parser, false, limits.headBytes, taken);
        readError = co_await headerRead;
        timedOut = readError && conn->readLimit.fired();
      }
      int reject = 0;
      if (!readError) {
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
        Future<void> rejected = closeAfterReject(conn, reject);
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
        logLine("connection closed: " + describeError(std::current_exception()));
        dispatched = false;
      }
      if (conn->upgraded) co_return;
      if (!dispatched || !keepAlive || conn->peerGone) break;
      // Kept alive, it would hold a place that a waiting connection of its
      // address needs.
      if (self->hasWaiter(conn->peerAddress)) break;
      servedOne = true;
    }
    conn->shut();
  }

  // Writes the listener's own reply, then closes without losing it: the
  // sending side is shut first and what the client still sends is read
  // and dropped for a bounded time, so that the close does not reset the
  // connection under the reply.
  static Future<void> closeAfterReject(std::shared_ptr<TcpConnection> conn, int status) {
    std::string body = httpStatusText(status);
    Future<void> sent = conn->write("HTTP/1.1 " + body + "\r\nContent-Length: " + std::to_string(body.size()) +
                                    "\r\nConnection: close\r\n\r\n" + body);
    co_await sent;
    error_code ignored;
    conn->socket.shutdown(tcp::socket::shutdown_send, ignored);
    auto timer = std::make_shared<asio::steady_timer>(EventLoop::current().io(), kRejectDrainTime);
    timer->async_wait([conn](const error_code& ec) {
      error_code ignore;
      if (!ec) conn->socket.close(ignore);
    });
    std::array<char, 4096> scratch{};
    size_t drained = 0;
    while (drained < kRejectDrainBytes) {
      try {
        drained += co_await conn->socket.async_read_some(asio::buffer(scratch), useFuture);
      } catch (...) {
        break;
      }
    }
    timer->cancel();
    conn->socket.close(ignored);
  }

  // The most a read takes from the socket at once.
  static constexpr size_t kReadBytes = 4096;

  size_t maxBody_;
  const TransportLimits limits_;
  uint16_t port_ = 0;
  // Open connections per client address.
  std::unordered_map<std::string, size_t> perClient_;
  // Connections over their address's share, longest waiting first.
  std::list<Waiter> waiting_;
  // Kept-alive connections waiting for their next request, longest first.
  std::list<std::weak_ptr<TcpConnection>> idle_;
};

class BeastWebSocket : public WebSocket, public std::enable_shared_from_this<BeastWebSocket> {
 public:
  BeastWebSocket(tcp::socket socket, const TransportLimits& limits)
      : ws_(std::move(socket)),
        writeStall_(limits.writeStall),
        queueLimit_(limits.wsQueueBytes),
        writeLimit_(EventLoop::current().io()) {
    websocket::stream_base::timeout timeouts{};
    // The handshake and the closing handshake are writes too.
    timeouts.handshake_timeout = limits.writeStall;
    timeouts.idle_timeout = limits.wsIdle;
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    ws_.read_message_max(limits.wsMessageBytes);
    ws_.text(true);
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
    co_await self->ws_.async_accept(req, useFuture);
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

  // Fails every message still waiting and frees what they hold.
  void dropQueued() {
    auto dropped = std::move(queue_);
    queue_.clear();
    for (auto& [text, sent] : dropped) {
      queued_ -= text->size();
      sent.failWith(WebSocketError("websocket closed"));
    }
  }

  static Future<std::string> receive(std::shared_ptr<BeastWebSocket> self) {
    beast::flat_buffer buffer;
    co_await self->ws_.async_read(buffer, useFuture);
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
          if (auto ws = weak.lock()) {
            error_code ignored;
            beast::get_lowest_layer(ws->ws_).close(ignored);
          }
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
    } catch (...) {
      // The peer may be gone already; the socket is closed below anyway.
    }
    error_code ignored;
    beast::get_lowest_layer(self->ws_).close(ignored);
  }

  websocket::stream<tcp::socket> ws_;
  const std::chrono::milliseconds writeStall_;
  const size_t queueLimit_;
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
  auto ws = std::make_shared<BeastWebSocket>(std::move(conn->socket), conn->limits);
  Future<void> handshake = BeastWebSocket::accept(ws, std::move(req));
  co_await handshake;
  co_return std::static_pointer_cast<WebSocket>(ws);
}

}  // namespace velmarond
