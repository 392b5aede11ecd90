#include "web/ws_manager.hpp"

#include <vector>

#include "log.hpp"
#include "tanvexo/http_error.hpp"

namespace velmarond {

std::shared_ptr<WsManager> newWsManager() { return std::make_shared<WsManager>(); }

Future<std::shared_ptr<WsConn>> newConn(std::shared_ptr<WsManager> manager, HttpRequest request) {
  intptr_t id = manager->nextId();
  if (manager->conns.size() + manager->upgrading >= WsManager::kMaxConnections)
    raiseHttpException(503, ApiErrorCode::errExceedMaxConnections);
  ++manager->upgrading;
  std::shared_ptr<WebSocket> ws;
  try {
    Future<std::shared_ptr<WebSocket>> upgrading = upgradeWebSocket(std::move(request));
    ws = co_await upgrading;
  } catch (...) {
    --manager->upgrading;
    throw;
  }
  --manager->upgrading;
  auto conn = std::make_shared<WsConn>(id, manager, std::move(ws));
  manager->conns.emplace(id, conn);
  co_return conn;
}

namespace {

// Closes the connection once its send has failed. A coroutine rather than
// a callback on the send's future, which would hold that future in itself:
// one never finished (its loop ended first) would never be freed.
Future<void> closeIfNotSent(Future<void> sent, std::shared_ptr<WsConn> conn) {
  try {
    co_await sent;
  } catch (...) {
    close(conn);
  }
}

}  // namespace

Future<void> broadcast(const std::shared_ptr<WsManager>& manager, std::string text) {
  const auto& conns = manager->connections();
  if (conns.empty()) return readyFuture();
  logLine(logTime() + " broadcast a packet to " + std::to_string(conns.size()) + " websockets");
  // The sends are started over a snapshot: a send that fails at once
  // unregisters its connection during this walk, which the table's own
  // iterators would not survive.
  std::vector<std::shared_ptr<WsConn>> targets;
  targets.reserve(conns.size());
  for (const auto& [id, conn] : conns) targets.push_back(conn);
  const size_t share = WsManager::kQueueBytes / targets.size();
  // One copy of the text for every connection's queue.
  const auto shared = std::make_shared<const std::string>(std::move(text));
  for (const auto& conn : targets) {
    if (conn->ws->queuedBytes() + shared->size() > share) {
      // A reader this far behind is dropped rather than buffered for.
      close(conn);
      continue;
    }
    Future<void> sent = conn->ws->sendText(shared);
    closeIfNotSent(sent, conn);
  }
  return readyFuture();
}

Future<std::string> recv(const std::shared_ptr<WsConn>& conn) { return conn->ws->recvText(); }

bool isOpen(const std::shared_ptr<WsConn>& conn) { return conn->ws->state() == WsState::open; }

void close(const std::shared_ptr<WsConn>& conn) {
  WsState state = conn->ws->state();
  if (state != WsState::closing && state != WsState::closed) conn->ws->close();
  if (auto manager = conn->manager.lock()) {
    auto it = manager->conns.find(conn->id);
    if (it != manager->conns.end() && it->second == conn) manager->conns.erase(it);
  }
}

}  // namespace velmarond
