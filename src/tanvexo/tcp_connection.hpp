// The TCP side of the HTTP listener: its listening socket, and one accepted
// connection with its time limits, the replies written to it in order, and
// how it reads without holding memory while it waits.
#pragma once

#include <utility>  // before Asio

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <coroutine>
#include <functional>
#include <memory>
#include <string>

#include "async/event_loop.hpp"
#include "tanvexo/admission.hpp"
#include "tanvexo/deadline.hpp"
#include "tanvexo/http_session.hpp"
#include "tanvexo/http_transport.hpp"

namespace velmarond {

// Errors that mean the peer has gone or never finished its request.
bool isDisconnect(const boost::system::error_code& ec);

// Errors of accept that mean "no descriptor or memory right now": accepting
// pauses and tries again.
bool isResourceShortage(const boost::system::error_code& ec);

// A socket listening on address (numeric, or a name resolved first) and
// port, with address reuse on. A numeric address is bound before the call
// returns. Fails with "cannot listen on <address>:<port>: <reason>".
Future<boost::asio::ip::tcp::acceptor> listenOn(std::string address, uint16_t port);

class TcpConnection : public HttpConnection, public std::enable_shared_from_this<TcpConnection> {
 public:
  using tcp = boost::asio::ip::tcp;

  TcpConnection(tcp::socket s, const TransportLimits& bounds, std::string peer, Admission::Descriptor fd);

  // Written at once when the socket takes it all, which a reply almost
  // always does; otherwise the rest goes out from the loop, under the write
  // time limit. Writes go out in the order of the calls.
  Future<void> write(std::string data) override;

  // The action of a read time limit: the pending read ends with
  // operation_aborted.
  std::function<void()> cancelReads();

  // Ends the connection at once (its pending operations end too).
  void shut();
  // Closes the socket without a shutdown; its descriptor is free at once.
  void closeSocket();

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
  // Counted while the socket is open; it goes with the socket to a
  // websocket.
  Admission::Descriptor descriptor;
  // Its standing with the listener's admission while it serves HTTP.
  std::unique_ptr<Admission::Seat> seat;

 private:
  Future<void> send(std::string data);
  static Future<void> writeAfter(std::shared_ptr<TcpConnection> self, Future<void> previous, std::string data);
  static Future<void> writeRest(std::shared_ptr<TcpConnection> self, std::string data);

  Future<void> lastWrite_ = readyFuture();
};

// Asio keeps a record for every socket open at once and never frees it,
// reusing it for later sockets. Made one at a time as a crowd arrives, the
// records would lie among the crowd's own memory and keep its pages from
// the system after it has gone; made a batch at a time ahead of need, by
// sockets opened and closed at once, they lie together. Opens and closes up
// to count sockets; gives how many it could open.
size_t makeSocketRecords(size_t count);

class TcpConnection;

// Writes reply, then closes without losing it: the sending side is shut
// first and what the client still sends is read and dropped for a bounded
// time, so that the close does not reset the connection under the reply.
Future<void> closeAfterReply(std::shared_ptr<TcpConnection> conn, std::string reply);

// Reads what the socket has, up to room bytes, and appends it to a buffer
// (any with prepare and commit), waiting first until there is something to
// read: a connection that waits holds no buffer for what may come. Resumes
// the awaiting coroutine straight from the loop's handler rather than a
// turn later. Awaited as a named object by the coroutine that owns the
// socket, whose socket is non-blocking.
template <class Buffer>
struct ReadSome {
  ReadSome(boost::asio::ip::tcp::socket& s, Buffer& b, size_t most) : socket(s), into(b), room(most) {}

  boost::asio::ip::tcp::socket& socket;
  Buffer& into;
  size_t room;
  boost::system::error_code ec;
  size_t got = 0;

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) { waitThenRead(h); }
  size_t await_resume() const noexcept { return got; }

 private:
  void waitThenRead(std::coroutine_handle<> h) {
    socket.async_wait(boost::asio::ip::tcp::socket::wait_read, [this, h](const boost::system::error_code& e) {
      if (!e && !readNow()) return waitThenRead(h);
      if (e) ec = e;
      h.resume();
    });
  }
  // False when the wait woke without data after all.
  bool readNow();
};

// Where every connection's read lands first: the loop reads one socket at a
// time, and what came is then copied to that connection's own buffer,
// sized to it.
std::array<char, 4096>& readScratch();

template <class Buffer>
bool ReadSome<Buffer>::readNow() {
  auto& scratch = readScratch();
  boost::system::error_code e;
  size_t n = socket.read_some(boost::asio::buffer(scratch.data(), std::min(room, scratch.size())), e);
  if (e == boost::asio::error::would_block || e == boost::asio::error::try_again) return false;
  if (e) {
    ec = e;
    return true;
  }
  auto space = into.prepare(n);
  boost::asio::buffer_copy(space, boost::asio::buffer(scratch.data(), n));
  into.commit(n);
  got = n;
  return true;
}

}  // namespace velmarond
