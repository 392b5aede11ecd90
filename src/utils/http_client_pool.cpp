// Beast and Asio's TLS stay in this one translation unit: they are slow to
// compile.
#include "utils/http_client_pool.hpp"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/version.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>

#include "utils/buffer.hpp"

namespace velmarond {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// A part of a URL's user info with each "%" and two hex digits as the byte
// they stand for; HttpClientError for a "%" without them (a credential is
// not guessed at).
std::string userInfoDecoded(std::string_view text) {
  const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size() || !hex(text[i + 1]) || !hex(text[i + 2]))
      throw HttpClientError("user info with a \"%\" that is not followed by two hex digits");
    out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// "user:password" from the user info of a URL, each part decoded.
std::string credentialsOf(std::string_view userInfo) {
  const size_t colon = userInfo.find(':');
  const std::string user = userInfoDecoded(userInfo.substr(0, colon));
  if (user.find(':') != std::string::npos) throw HttpClientError("a user name with \":\" in the user info");
  const std::string password = colon == std::string_view::npos ? "" : userInfoDecoded(userInfo.substr(colon + 1));
  return user + ":" + password;
}

// The length of the scheme that starts text ("https" of "https://x"),
// followed by its ":"; 0 when text starts with none.
size_t schemeLength(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return 0;
  size_t i = 1;
  while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '+' || text[i] == '-' ||
                             text[i] == '.'))
    ++i;
  return i < text.size() && text[i] == ':' ? i : 0;
}

// A URI reference split as RFC 3986 (appendix B) does, without the fragment.
struct UriParts {
  std::string scheme;
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
};

UriParts splitReference(std::string_view ref) {
  UriParts p;
  ref = ref.substr(0, ref.find('#'));
  if (size_t n = schemeLength(ref)) {
    p.scheme = std::string(ref.substr(0, n));
    ref.remove_prefix(n + 1);
  }
  if (ref.substr(0, 2) == "//") {
    ref.remove_prefix(2);
    const size_t end = std::min(ref.find_first_of("/?"), ref.size());
    p.authority = std::string(ref.substr(0, end));
    ref.remove_prefix(end);
  }
  const size_t q = std::min(ref.find('?'), ref.size());
  p.path = std::string(ref.substr(0, q));
  if (q < ref.size()) p.query = std::string(ref.substr(q + 1));
  return p;
}

// RFC 3986, 5.2.4.
std::string removeDotSegments(std::string in) {
  std::string out;
  while (!in.empty()) {
    if (in.rfind("../", 0) == 0) {
      in.erase(0, 3);
    } else if (in.rfind("./", 0) == 0) {
      in.erase(0, 2);
    } else if (in.rfind("/./", 0) == 0) {
      in.erase(0, 2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.rfind("/../", 0) == 0 || in == "/..") {
      in = in.size() == 3 ? "/" : in.substr(3);
      const size_t last = out.rfind('/');
      out.erase(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      const size_t next = in.find('/', 1);
      out += in.substr(0, next);
      in.erase(0, next == std::string::npos ? in.size() : next);
    }
  }
  return out;
}

// Trusts what OpenSSL's default paths name: the system's store, or the
// files that SSL_CERT_FILE and SSL_CERT_DIR point at.
ssl::context& defaultTlsContext() {
  static ssl::context* ctx = [] {
    auto* c = new ssl::context(ssl::context::tls_client);
    c->set_default_verify_paths();
    c->set_verify_mode(ssl::verify_peer);
    return c;
  }();
  return *ctx;
}

// One connection from the start of its name look-up to its end. Its socket
// exists from the start, so that closing it stops whatever it is doing:
// resolving, connecting, the TLS handshake, writing or reading.
struct Connection {
  Connection(ClientUrl u, asio::io_context& io) : url(std::move(u)), resolver(io) {
    if (url.tls())
      tls.emplace(io, defaultTlsContext());
    else
      plain.emplace(io);
  }

  ClientUrl url;
  tcp::resolver resolver;
  std::optional<tcp::socket> plain;
  std::optional<ssl::stream<tcp::socket>> tls;
  // Room for the longest head and body the client takes; a reply that
  // would need more fails the read instead of growing the buffer.
  boost::beast::flat_buffer buf{kMaxResponseHeaderBytes + kMaxResponseBodyBytes};
  bool closed = false;

  tcp::socket& socket() { return tls ? tls->next_layer() : *plain; }
  void close() {
    closed = true;
    resolver.cancel();
    boost::system::error_code ec;
    socket().close(ec);
  }
  // After each wait: a connection closed meanwhile goes no further (a
  // socket that asio would open again for the next address included).
  void checkOpen() const {
    if (closed) throw AsioError(asio::error::operation_aborted);
  }
};

// A response body kept as text up to kMaxResponseBodyBytes; a longer one,
// announced or received, fails the read. The bound is the body's own: the
// parser may go on into the body after it has refused the announced length
// (when the body's first bytes came with the head), and Beast's string body
// would then reserve the whole announced length at once.
struct BoundedBody {
  using value_type = std::string;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) {
      ec = length && *length > kMaxResponseBodyBytes ? http::error::body_limit : boost::system::error_code();
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      const std::size_t n = asio::buffer_size(buffers);
      if (n > kMaxResponseBodyBytes - body_.size()) {
        ec = http::error::body_limit;
        return 0;
      }
      const std::size_t at = body_.size();
      body_.resize(at + n);
      asio::buffer_copy(asio::buffer(body_.data() + at, n), buffers);
      ec = {};
      return n;
    }

    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using Response = http::response<BoundedBody>;
using Request = http::request<http::string_body>;
using ResponseParser = http::response_parser<BoundedBody>;

Future<void> connect(std::shared_ptr<Connection> conn) {
  const ClientUrl& url = conn->url;
  auto resolving = conn->resolver.async_resolve(url.host, url.port, useFuture);
  auto results = co_await resolving;
  conn->checkOpen();
  auto connecting = asio::async_connect(conn->socket(), results, useFuture);
  co_await connecting;
  closeOnExec(conn->socket().native_handle());
  conn->checkOpen();
  if (url.tls()) {
    auto& s = *conn->tls;
    // A name, not an address literal, goes into the server name extension.
    boost::system::error_code ec;
    asio::ip::make_address(url.host, ec);
    if (ec && !SSL_set_tlsext_host_name(s.native_handle(), url.host.c_str()))
      throw HttpClientError("cannot set the TLS server name");
    s.set_verify_mode(ssl::verify_peer);
    s.set_verify_callback(ssl::host_name_verification(url.host));
    auto handshaking = s.async_handshake(ssl::stream_base::client, useFuture);
    co_await handshaking;
    conn->checkOpen();
  }
}

HttpClientError headOverLimit() {
  return HttpClientError("response header over " + std::to_string(kMaxResponseHeaderBytes) + " bytes");
}

// The failure of a read that stopped at one of the response's bounds.
std::optional<HttpClientError> boundExceeded(const ResponseParser& parser, const boost::system::error_code& ec) {
  if (ec != http::error::header_limit && ec != http::error::body_limit && ec != http::error::buffer_overflow)
    return std::nullopt;
  if (!parser.is_header_done()) return headOverLimit();
  return HttpClientError("HTTP status " + std::to_string(parser.get().result_int()) + " with a response body over " +
                         std::to_string(kMaxResponseBodyBytes) + " bytes");
}

template <class Stream>
Future<Response> exchangeOn(Stream& stream, std::shared_ptr<Connection> conn, std::shared_ptr<Request> req) {
  auto writing = http::async_write(stream, *req, useFuture);
  co_await writing;
  auto parser = std::make_shared<ResponseParser>();
  parser->header_limit(static_cast<std::uint32_t>(kMaxResponseHeaderBytes));
  parser->body_limit(kMaxResponseBodyBytes);
  if (req->method() == http::verb::head) parser->skip(true);
  try {
    // The parser bounds the status line and the fields each by the limit,
    // so the head as a whole is bounded here.
    auto readingHead = http::async_read_header(stream, conn->buf, *parser, useFuture);
    const size_t headBytes = co_await readingHead;
    if (headBytes > kMaxResponseHeaderBytes) throw headOverLimit();
    auto reading = http::async_read(stream, conn->buf, *parser, useFuture);
    co_await reading;
  } catch (const AsioError& e) {
    if (auto bound = boundExceeded(*parser, e.code)) throw *bound;
    throw;
  }
  co_return parser->release();
}

Future<Response> exchange(std::shared_ptr<Connection> conn, std::shared_ptr<Request> req) {
  if (conn->tls) return exchangeOn(*conn->tls, conn, req);
  return exchangeOn(*conn->plain, conn, req);
}

bool isRedirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

bool ClientUrl::sameOrigin(const ClientUrl& o) const {
  return scheme == o.scheme && port == o.port && lower(host) == lower(o.host);
}

std::string resolveReference(const ClientUrl& base, std::string_view reference) {
  const UriParts ref = splitReference(reference);
  const size_t q = base.target.find('?');
  const std::string basePath = base.target.substr(0, q);
  UriParts t;
  if (!ref.scheme.empty()) {
    t = ref;
    t.path = removeDotSegments(ref.path);
  } else {
    t.scheme = base.scheme;
    if (ref.authority) {
      t.authority = ref.authority;
      t.path = removeDotSegments(ref.path);
      t.query = ref.query;
    } else {
      t.authority = base.hostHeader();
      if (ref.path.empty()) {
        t.path = basePath;
        if (ref.query)
          t.query = ref.query;
        else if (q != std::string::npos)
          t.query = base.target.substr(q + 1);
      } else {
        t.path = removeDotSegments(ref.path[0] == '/' ? ref.path
                                                      : basePath.substr(0, basePath.rfind('/') + 1) + ref.path);
        t.query = ref.query;
      }
    }
  }
  std::string out = t.scheme + ":";
  if (t.authority) out += "//" + *t.authority;
  out += t.path;
  if (t.query) out += "?" + *t.query;
  return out;
}

std::string urlForLog(std::string_view url) {
  // The authority follows the first "://" (or starts the text without
  // one) and ends at a path, query or fragment; text that is no URL may
  // hold a "@" ahead of that "://" as well.
  const size_t sep = url.find("://");
  const size_t start = sep == std::string_view::npos ? 0 : sep + 3;
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  std::string head(url.substr(0, start));
  if (const size_t at = head.rfind('@'); at != std::string::npos) head.replace(0, at, "***");
  std::string_view authority = url.substr(start, end - start);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos)
    return head + "***" + std::string(url.substr(start + at));
  return head + std::string(url.substr(start));
}

ClientUrl parseClientUrl(const std::string& text) {
  auto sep = text.find("://");
  if (sep == std::string::npos) throw HttpClientError("Invalid URL: " + urlForLog(text));
  if (schemeLength(text) != sep) throw HttpClientError("Invalid URL: " + urlForLog(text));
  ClientUrl u;
  u.scheme = lower(text.substr(0, sep));
  if (u.scheme != "http" && u.scheme != "https") throw HttpClientError("Unsupported URL scheme: " + u.scheme);
  std::string rest = text.substr(sep + 3);
  auto hash = rest.find('#');
  if (hash != std::string::npos) rest.resize(hash);
  auto pathStart = rest.find_first_of("/?");
  std::string authority = rest.substr(0, pathStart);
  u.target = pathStart == std::string::npos ? "/" : rest.substr(pathStart);
  if (u.target[0] == '?') u.target.insert(0, "/");
  auto at = authority.rfind('@');
  if (at != std::string::npos) {
    if (at > 0) u.credentials = credentialsOf(std::string_view(authority).substr(0, at));
    authority.erase(0, at + 1);
  }
  std::string portText;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) throw HttpClientError("Invalid URL: " + urlForLog(text));
    u.host = authority.substr(1, close - 1);
    u.ipv6 = true;
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') throw HttpClientError("Invalid URL: " + urlForLog(text));
      portText = authority.substr(close + 2);
    }
  } else {
    auto colon = authority.find(':');
    u.host = authority.substr(0, colon);
    if (colon != std::string::npos) portText = authority.substr(colon + 1);
  }
  if (u.host.empty()) throw HttpClientError("Invalid URL: " + urlForLog(text));
  if (!portText.empty() &&
      !std::all_of(portText.begin(), portText.end(), [](unsigned char c) { return std::isdigit(c); }))
    throw HttpClientError("Invalid URL: " + urlForLog(text));
  u.port = portText.empty() ? (u.tls() ? "443" : "80") : portText;
  return u;
}

class HttpClient {
 public:
  std::shared_ptr<Connection> conn;  // the kept-alive or in-use connection
  uint64_t generation = 0;           // bumped by every close
};

std::shared_ptr<HttpClient> newHttpClient() { return std::make_shared<HttpClient>(); }

void closeClient(HttpClient& client) {
  ++client.generation;
  if (client.conn) {
    client.conn->close();
    client.conn.reset();
  }
}

namespace {

// Whether a kept-alive connection can carry the next request: the server
// has neither closed it nor sent anything since the last response. Asked
// before the request goes out: once it has, the request may have reached
// the server, and a failure afterwards must not send it again.
bool idleAndOpen(Connection& conn) {
  if (conn.closed || conn.buf.size() != 0) return false;
  char byte;
  const ssize_t n = ::recv(conn.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// One request and its response on the client's connection, reusing a
// kept-alive connection to the same origin that is still open. The request
// goes out once; whatever fails after that fails the request.
Future<Response> sendOnce(std::shared_ptr<HttpClient> client, ClientUrl url, std::shared_ptr<Request> req) {
  const uint64_t gen = client->generation;
  std::shared_ptr<Connection> conn = client->conn;
  if (conn && !(conn->url.sameOrigin(url) && idleAndOpen(*conn))) {
    conn->close();
    conn.reset();
    client->conn.reset();
  }
  std::optional<Response> res;
  std::exception_ptr err;
  try {
    if (!conn) {
      // Held by the client before the first wait, so that a time-out
      // closes it whatever stage it has reached.
      conn = std::make_shared<Connection>(url, EventLoop::current().io());
      client->conn = conn;
      Future<void> connecting = connect(conn);
      co_await connecting;
    }
    Future<Response> exchanging = exchange(conn, req);
    res = co_await exchanging;
  } catch (...) {
    err = std::current_exception();
  }
  if (client->generation != gen) {
    // Closed meanwhile (time-out): the client belongs to someone else now,
    // and the request it was part of has failed; nothing of it goes on (no
    // redirect is followed).
    conn->close();
    if (err) std::rethrow_exception(err);
    throw AsioError(asio::error::operation_aborted);
  }
  if (err || !res->keep_alive() || !req->keep_alive()) {
    conn->close();
    client->conn.reset();
  }
  if (err) std::rethrow_exception(err);
  co_return std::move(*res);
}

}  // namespace

Future<HttpResponse> clientRequest(std::shared_ptr<HttpClient> client, std::string url, std::string method,
                                   std::string body, HttpClientHeaders headers) {
  ClientUrl u = parseClientUrl(url);
  bool hasAgent = false;
  for (auto& h : headers) {
    h.first = lower(h.first);
    if (h.first == "user-agent") hasAgent = true;
  }
  // Taken from the URL asked for; redirects stay at its origin, so the
  // credentials go nowhere else.
  if (!u.credentials.empty()) {
    const std::string& c = u.credentials;
    headers.emplace_back("authorization", "Basic " + base64({reinterpret_cast<const uint8_t*>(c.data()), c.size()}));
  }
  for (int redirects = 0;; ++redirects) {
    auto req = std::make_shared<Request>();
    req->version(11);
    http::verb verb = http::string_to_verb(method);
    if (verb == http::verb::unknown)
      req->method_string(method);
    else
      req->method(verb);
    req->target(u.target);
    req->set(http::field::host, u.hostHeader());
    if (!hasAgent) req->set(http::field::user_agent, BOOST_BEAST_VERSION_STRING);
    for (const auto& h : headers) req->insert(h.first, h.second);
    if (!body.empty() || verb == http::verb::post || verb == http::verb::put) {
      req->body() = body;
      req->prepare_payload();
    }
    Future<Response> sending = sendOnce(client, u, req);
    Response res = co_await sending;
    unsigned status = res.result_int();
    auto loc = res.find(http::field::location);
    if (isRedirect(status) && loc != res.end()) {
      if (redirects == kMaxRedirects)
        throw HttpClientError("HTTP status " + std::to_string(status) + " after " + std::to_string(kMaxRedirects) +
                              " redirects");
      const std::string next = resolveReference(u, std::string_view(loc->value().data(), loc->value().size()));
      ClientUrl nextUrl = parseClientUrl(next);
      if (!nextUrl.sameOrigin(u))
        throw HttpClientError("HTTP status " + std::to_string(status) + " to " + urlForLog(next) +
                              " refused: another scheme, host or port");
      u = std::move(nextUrl);
      if (status != 307 && status != 308 && verb != http::verb::head) {
        method = "GET";
        body.clear();
      }
      continue;
    }
    HttpResponse out;
    out.status = static_cast<int>(status);
    for (const auto& f : res) out.headers.emplace_back(lower(std::string(f.name_string())), std::string(f.value()));
    out.body = std::move(res.body());
    co_return out;
  }
}

std::shared_ptr<HttpClientPool> newHttpClientPool(int n) {
  auto p = std::make_shared<HttpClientPool>();
  p->size = n;
  for (int i = 0; i < n; ++i) p->pool.enqueue(newHttpClient());
  return p;
}

Future<HttpResponse> request(std::shared_ptr<HttpClientPool> pool, std::string url, std::string method,
                             std::string body, HttpClientHeaders headers, int64_t limitMs) {
  size_t bytes = url.size() + method.size() + body.size();
  for (const auto& h : headers) bytes += h.first.size() + h.second.size();
  const bool waits = pool->pool.resources.empty();
  if (waits && (pool->pool.waiters.size() >= kMaxWaitingRequests ||
                bytes > kMaxWaitingRequestBytes - std::min(pool->waitingBytes, kMaxWaitingRequestBytes)))
    throw PoolBusyError("too many requests waiting for a client");
  // Counted while the request waits, whatever ends the wait.
  struct Waiting {
    Waiting(HttpClientPool& p, size_t n) : pool(p), bytes(n) { pool.waitingBytes += bytes; }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
    ~Waiting() { pool.waitingBytes -= bytes; }
    HttpClientPool& pool;
    size_t bytes;
  };
  std::optional<Waiting> waiting;
  if (waits) waiting.emplace(*pool, bytes);
  Future<std::shared_ptr<HttpClient>> free = pool->pool.dequeue();
  std::shared_ptr<HttpClient> client = co_await free;
  waiting.reset();
  Future<HttpResponse> result;
  Future<HttpResponse> inner = clientRequest(client, std::move(url), std::move(method), std::move(body),
                                             std::move(headers));
  Future<void> timer = sleepAsync(limitMs);
  inner.addCallback([result, inner, pool, client] {
    if (result.finished()) return;
    if (inner.failed())
      result.fail(inner.error());
    else
      result.complete(inner.read());
    pool->pool.enqueue(client);
  });
  timer.addCallback([result, pool, client, limitMs] {
    if (result.finished()) return;
    closeClient(*client);
    result.failWith(RequestTimeoutError(limitMs));
    pool->pool.enqueue(client);
  });
  co_return co_await result;
}

}  // namespace velmarond
