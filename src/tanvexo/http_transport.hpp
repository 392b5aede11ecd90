// The HTTP/1.1 listener and the WebSocket endpoint under the framework:
// accepting connections, reading requests (with the body limit), the replies
// the listener makes by itself, and the WebSocket upgrade of a request.
// Everything runs on the event loop of the thread that starts it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "async/event_loop.hpp"
#include "errors.hpp"
#include "tanvexo/http_session.hpp"

namespace velmarond {

// The limits that keep one client from holding the service: how long the
// pieces of a request may take, how long a connection may idle, and how much
// a websocket may queue or send. One place for all of them; the listener
// takes a copy, so tests can shorten them.
struct TransportLimits {
  // A request header must arrive whole within this, counted from the
  // connection's start or, on a kept-alive connection, from its first byte.
  static constexpr std::chrono::milliseconds kHeaderTime{20'000};
  // A declared body must arrive whole within this once its header is in.
  static constexpr std::chrono::milliseconds kBodyTime{20'000};
  // A kept-alive connection with no request started is closed after this.
  static constexpr std::chrono::milliseconds kKeepAliveIdle{60'000};
  // A write (a reply's piece, a websocket message) that has not gone out
  // within this closes the connection.
  static constexpr std::chrono::milliseconds kWriteStall{30'000};
  // A websocket from which nothing (not even a pong) arrives for this long
  // is closed; a ping goes out after half of it.
  static constexpr std::chrono::milliseconds kWsIdle{60'000};
  // Outgoing data queued for one websocket; a client over it is closed
  // with 1008.
  static constexpr size_t kWsQueueBytes = size_t{1} << 20;
  // The longest incoming websocket message; a longer one is refused with
  // 1009 before it is read.
  static constexpr size_t kWsMessageBytes = size_t{64} << 10;
  // A request's line and headers; a longer head is refused with 400.
  static constexpr size_t kHeadBytes = size_t{8} << 10;
  // What a request may send beyond its head and its body's content: chunk
  // lines with their extensions, and trailers. Past it the request is
  // refused with 413; every byte of the request is so bounded.
  static constexpr size_t kFramingBytes = size_t{4} << 10;
  // Connections from one client served at once, websockets apart (an IPv6
  // client is its /64, see clientKey); a further one waits, unread, until
  // one of them ends (for at most the header time).
  static constexpr size_t kConnectionsPerClient = 32;
  // What the connections waiting for a request (for a place, for their
  // request's head, or kept alive for a next one) may hold together, and
  // what one of them holds at most (about 3.5 KiB measured on amd64,
  // the program's and the socket layer's records together): this many may
  // wait, whatever a crowd opens. Past it, the longest waiting are closed.
  static constexpr size_t kWaitingBytes = size_t{16} << 20;
  static constexpr size_t kWaitingConnectionBytes = size_t{4} << 10;
  static constexpr size_t kWaitingConnections = kWaitingBytes / kWaitingConnectionBytes;
  // Connections of one client waiting for a place: a sixteenth of those
  // that may wait, so that a few clients cannot take them all.
  static constexpr size_t kWaitingPerClient = kWaitingConnections / 16;
  // How long a count of the process's descriptors is trusted: between two
  // counts, the listener counts those it opens and closes itself.
  static constexpr std::chrono::milliseconds kDescriptorRecount{1000};

  std::chrono::milliseconds headerTime = kHeaderTime;
  std::chrono::milliseconds bodyTime = kBodyTime;
  std::chrono::milliseconds keepAliveIdle = kKeepAliveIdle;
  std::chrono::milliseconds writeStall = kWriteStall;
  std::chrono::milliseconds wsIdle = kWsIdle;
  size_t wsQueueBytes = kWsQueueBytes;
  size_t wsMessageBytes = kWsMessageBytes;
  size_t headBytes = kHeadBytes;
  size_t framingBytes = kFramingBytes;
  size_t connectionsPerClient = kConnectionsPerClient;
  size_t waitingConnections = kWaitingConnections;
  size_t waitingPerClient = kWaitingPerClient;
  std::chrono::milliseconds descriptorRecount = kDescriptorRecount;
};

// Called once per parsed request; the next request of that connection is
// read only after its future has finished.
using HttpDispatch = std::function<Future<void>(HttpRequest)>;

class HttpListener {
 public:
  virtual ~HttpListener() = default;
  // Listens on address (numeric, or a name resolved first) and port with
  // address reuse on, then accepts until accepting fails. The future stays
  // pending while serving and fails when the listening socket cannot be set
  // up ("cannot listen on <address>:<port>: <reason>") or accepting fails
  // for a reason other than a passing shortage of descriptors or memory,
  // which only pauses accepting.
  virtual Future<void> serve(std::string address, uint16_t port, HttpDispatch dispatch) = 0;
  // The port the listening socket is bound to; 0 before it is.
  virtual uint16_t localPort() const = 0;
};

// maxBody: the longest request body accepted; a longer declared body gets
// 413 without reaching dispatch.
std::shared_ptr<HttpListener> newHttpListener(size_t maxBody, TransportLimits limits = {});

// The port of a number taken modulo 65536 (-1 gives 65535).
uint16_t httpPortOf(int64_t port);

class WebSocketError : public IOError {
 public:
  using IOError::IOError;
};

enum class WsState { connecting, open, closing, closed };

// A server-side WebSocket endpoint on a connection taken over from the
// HTTP listener.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  virtual WsState state() const = 0;
  // Sends text as one text message; messages go out whole and in the order
  // of the calls. Fails when the message cannot be written; when it would
  // take the queued data over its limit, the connection is closed with
  // 1008 and every queued message fails. The text is shared, never copied:
  // one message sent to many connections is held once.
  virtual Future<void> sendText(std::shared_ptr<const std::string> text) = 0;
  // Bytes of the messages queued and in flight.
  virtual size_t queuedBytes() const = 0;
  // The next complete text message; fails on a binary message, a closed
  // connection, or a message over the size limit (closed with 1009).
  virtual Future<std::string> recvText() = 0;
  // The state becomes closed at once; the close frame is sent and the
  // connection shut in the background, and a failure there is ignored.
  virtual void close() = 0;
};

// Performs the opening handshake (no subprotocol) on the request's
// connection, which the HTTP listener then leaves alone. Fails with
// WebSocketError, writing nothing, when the request is not a WebSocket
// upgrade, or with the handshake's error.
Future<std::shared_ptr<WebSocket>> upgradeWebSocket(HttpRequest request);

}  // namespace velmarond
