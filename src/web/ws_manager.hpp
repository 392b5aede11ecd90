// The registry of open WebSocket connections that watch live traffic, and
// the broadcast of a text to all of them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "async/event_loop.hpp"
#include "tanvexo/http_session.hpp"
#include "tanvexo/http_transport.hpp"

namespace velmarond {

class WsManager;

class WsConn {
 public:
  WsConn(intptr_t connId, std::weak_ptr<WsManager> owner, std::shared_ptr<WebSocket> socket)
      : id(connId), manager(std::move(owner)), ws(std::move(socket)) {}

  intptr_t id;
  std::weak_ptr<WsManager> manager;
  std::shared_ptr<WebSocket> ws;
};

class WsManager : public std::enable_shared_from_this<WsManager> {
 public:
  // Feed connections open or opening at once; a further upgrade is refused
  // with 503 (API error 25003) before its handshake.
  static constexpr size_t kMaxConnections = 32;
  // Outgoing feed data queued for all connections together: each may hold
  // its share of it, and one over its share is closed and leaves the feed.
  static constexpr size_t kQueueBytes = size_t{4} << 20;

  // The id of the next connection; every call uses one up.
  intptr_t nextId() { return counter++; }

  // Connections whose handshake succeeded and which are not closed, by id.
  const std::unordered_map<intptr_t, std::shared_ptr<WsConn>>& connections() const { return conns; }

 private:
  friend Future<std::shared_ptr<WsConn>> newConn(std::shared_ptr<WsManager> manager, HttpRequest request);
  friend void close(const std::shared_ptr<WsConn>& conn);

  intptr_t counter = 0;
  // Handshakes running.
  size_t upgrading = 0;
  std::unordered_map<intptr_t, std::shared_ptr<WsConn>> conns;
};

std::shared_ptr<WsManager> newWsManager();

// Takes the next id, upgrades the request to a WebSocket and registers the
// connection once the handshake has succeeded. A failed handshake fails the
// future; its id stays used. With kMaxConnections open or opening, fails
// with an HttpException of status 503 before anything is written.
Future<std::shared_ptr<WsConn>> newConn(std::shared_ptr<WsManager> manager, HttpRequest request);

// Starts sending text as one text message to every registered connection,
// after one log line with their number, and finishes without waiting for
// the sends. A connection whose send fails, or that would hold more than its
// share of kQueueBytes, is closed and unregistered.
// With no connection it does nothing.
Future<void> broadcast(const std::shared_ptr<WsManager>& manager, std::string text);

// The next text message of the connection.
Future<std::string> recv(const std::shared_ptr<WsConn>& conn);
// Whether the WebSocket is open.
bool isOpen(const std::shared_ptr<WsConn>& conn);
// Closes the WebSocket unless it is closing or closed, and unregisters it.
// Does not wait; never fails.
void close(const std::shared_ptr<WsConn>& conn);

}  // namespace velmarond
