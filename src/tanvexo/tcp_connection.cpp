#include "tanvexo/tcp_connection.hpp"

#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <vector>

namespace velmarond {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

bool isDisconnect(const error_code& ec) {
  return ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::connection_aborted || ec == asio::error::not_connected ||
         ec == asio::error::shut_down || ec == asio::error::eof;
}

bool isResourceShortage(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

Future<tcp::acceptor> listenOn(std::string address, uint16_t port) {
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
  co_return acceptor;
}

size_t makeSocketRecords(size_t count) {
  std::vector<tcp::socket> batch;
  batch.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    error_code ec;
    batch.emplace_back(EventLoop::current().io()).open(tcp::v4(), ec);
    if (ec) return i;
  }
  return count;
}

// How long, and how much, of what a refused client still sends is read and
// dropped before its connection is closed. The amount covers what a client
// can have in flight when the reply reaches it (its send buffer and ours,
// each up to a few MiB): closing with any of that unread resets the
// connection, and the reset takes the reply with it.
constexpr std::chrono::seconds kRejectDrainTime{2};
constexpr size_t kRejectDrainBytes = size_t{16} << 20;

Future<void> closeAfterReply(std::shared_ptr<TcpConnection> conn, std::string reply) {
  Future<void> sent = conn->write(std::move(reply));
  co_await sent;
  error_code ignored;
  conn->socket.shutdown(tcp::socket::shutdown_send, ignored);
  auto timer = std::make_shared<asio::steady_timer>(EventLoop::current().io(), kRejectDrainTime);
  timer->async_wait([conn](const error_code& ec) {
    if (!ec) conn->closeSocket();
  });
  std::array<char, 4096> scratch{};
  size_t drained = 0;
  while (drained < kRejectDrainBytes) {
    try {
      Future<size_t> reading = conn->socket.async_read_some(asio::buffer(scratch), useFuture);
      drained += co_await reading;
    } catch (...) {
      break;
    }
  }
  timer->cancel();
  conn->closeSocket();
}

std::array<char, 4096>& readScratch() {
  static thread_local std::array<char, 4096> scratch;
  return scratch;
}

TcpConnection::TcpConnection(tcp::socket s, const TransportLimits& bounds, std::string peer, Admission::Descriptor fd)
    : socket(std::move(s)),
      limits(bounds),
      peerAddress(std::move(peer)),
      readLimit(EventLoop::current().io()),
      writeLimit(EventLoop::current().io()),
      descriptor(std::move(fd)) {}

Future<void> TcpConnection::write(std::string data) {
  // An upgraded connection belongs to its websocket: a reply to the
  // request that upgraded it (the error hook's, say) has nowhere to go.
  if (peerGone || upgraded) return readyFuture();
  if (lastWrite_.finished())
    lastWrite_ = send(std::move(data));
  else
    lastWrite_ = writeAfter(shared_from_this(), lastWrite_, std::move(data));
  return lastWrite_;
}

std::function<void()> TcpConnection::cancelReads() {
  return [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      error_code ignored;
      self->socket.cancel(ignored);
    }
  };
}

void TcpConnection::shut() {
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  closeSocket();
}

void TcpConnection::closeSocket() {
  error_code ignored;
  socket.close(ignored);
  descriptor.release();
}

// Sends data now, with no write of this connection in flight.
Future<void> TcpConnection::send(std::string data) {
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

// Sends data once the write before it is out. It is the last write now, or
// a later one chains onto it: either way it sends by itself rather than
// through write, which would make it wait for itself.
Future<void> TcpConnection::writeAfter(std::shared_ptr<TcpConnection> self, Future<void> previous, std::string data) {
  co_await previous;
  if (self->peerGone || self->upgraded) co_return;
  Future<void> sent = self->send(std::move(data));
  co_await sent;
}

Future<void> TcpConnection::writeRest(std::shared_ptr<TcpConnection> self, std::string data) {
  try {
    // A client that stops reading is treated as gone: its socket is closed,
    // which ends the write and the connection.
    self->writeLimit.set(self->limits.writeStall, [weak = self->weak_from_this()] {
      if (auto conn = weak.lock()) {
        conn->peerGone = true;
        conn->closeSocket();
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

}  // namespace velmarond
