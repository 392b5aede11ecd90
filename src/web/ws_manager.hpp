// The registry of open WebSocket connections that watch live traffic, and
// the broadcast of a text to all of them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "async.hpp"
#include "tanvexo/http_session.hpp"
#include "tanvexo/http_transport.hpp"

namespace velmarond {

class WsManager;

class WsConn {
 public:
  WsConn(intptr_t id, std::weak_ptr<WsManager> manager, std::shared_ptr<WebSocket> ws)
      : id(id), manager(std::move(manager)), ws(std::move(ws)) {}

  intptr_t id;
  std::weak_ptr<WsManager> manager;
  std::shared_ptr<WebSocket> ws;
};

class WsManager : public std::enable_shared_from_this<WsManager> {
 public:
  // The id of the next connection; every call uses one up.
  intptr_t nextId() { return counter++; }

  // Connections whose handshake succeeded and which are not closed, by id.
  const std::unordered_map<intptr_t, std::shared_ptr<WsConn>>& connections() const { return conns; }

 private:
  friend Future<std::shared_ptr<WsConn>> newConn(std::shared_ptr<WsManager> manager, HttpRequest request);
  friend void close(const std::shared_ptr<WsConn>& conn);

  intptr_t counter = 0;
  std::unordered_map<intptr_t, std::shared_ptr<WsConn>> conns;
};

std::shared_ptr<WsManager> newWsManager();

// Takes the next id, upgrades the request to a WebSocket and registers the
// connection once the handshake has succeeded. A failed handshake fails the
// future; its id stays used.
Future<std::shared_ptr<WsConn>> newConn(std::shared_ptr<WsManager> manager, HttpRequest request);

// Starts sending text as one text message to every registered connection,
// after one log line with their number, and finishes without waiting for
// the sends. A connection whose send fails is closed and unregistered.
// With no connection it does nothing.
Future<void> broadcast(const std::shared_ptr<WsManager>& manager, const std::string& text);

// The next text message of the connection.
Future<std::string> recv(const std::shared_ptr<WsConn>& conn);
// Whether the WebSocket is open.
bool isOpen(const std::shared_ptr<WsConn>& conn);
// Closes the WebSocket unless it is closing or closed, and unregisters it.
// Does not wait; never fails.
void close(const std::shared_ptr<WsConn>& conn);

}  // namespace velmarond
