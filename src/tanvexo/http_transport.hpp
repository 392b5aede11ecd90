// The HTTP/1.1 listener and the WebSocket endpoint under the framework:
// accepting connections, reading requests (with the body limit), the replies
// the listener makes by itself, and the WebSocket upgrade of a request.
// Everything runs on the event loop of the thread that starts it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "async.hpp"
#include "errors.hpp"
#include "tanvexo/http_session.hpp"

namespace velmarond {

// Called once per parsed request; the next request of that connection is
// read only after its future has finished.
using HttpDispatch = std::function<Future<void>(HttpRequest)>;

class HttpListener {
 public:
  virtual ~HttpListener() = default;
  // Listens on address (numeric, or a name resolved first) and port with
  // address reuse on, then accepts until accepting fails. The future stays
  // pending while serving and fails when the listening socket cannot be set
  // up or accepting fails.
  virtual Future<void> serve(std::string address, uint16_t port, HttpDispatch dispatch) = 0;
  // The port the listening socket is bound to; 0 before it is.
  virtual uint16_t localPort() const = 0;
};

// maxBody: the longest request body accepted; a longer declared body gets
// 413 without reaching dispatch.
std::shared_ptr<HttpListener> newHttpListener(size_t maxBody);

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
  // of the calls. Fails when the message cannot be written.
  virtual Future<void> sendText(std::string text) = 0;
  // The next complete text message; fails on a binary message or a closed
  // connection.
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
