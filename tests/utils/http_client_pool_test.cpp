#include "utils/http_client_pool.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <map>
#include <span>

#include "support/test_support.hpp"
#include "utils/buffer.hpp"

namespace velmarond {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using velmarond::testing::openDescriptors;
using velmarond::testing::runLoopUntil;

// A test authority and two server certificates, made once per run: one
// signed by the authority for "localhost", one self-signed. The client
// trusts the authority through SSL_CERT_FILE, set before any HTTPS request.
struct Pki {
  std::string dir, serverCert, serverKey, rogueCert, rogueKey;
};

Pki& pki() {
  static Pki p = [] {
    Pki k;
    k.dir = testing::makeTempDir();
    std::string d = k.dir;
    std::string cmd =
        "(cd " + d + " && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
        "-subj '/CN=Test CA' -addext basicConstraints=critical,CA:TRUE "
        "-addext keyUsage=critical,keyCertSign,cRLSign && "
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj '/CN=localhost' && "
        "printf 'subjectAltName=DNS:localhost\\nbasicConstraints=CA:FALSE\\n' > ext.cnf && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile ext.cnf && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout rogue.key -out rogue.pem -days 2 "
        "-subj '/CN=localhost' -addext subjectAltName=DNS:localhost";
    cmd += ") >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cannot make test certificates");
    k.serverCert = d + "/server.pem";
    k.serverKey = d + "/server.key";
    k.rogueCert = d + "/rogue.pem";
    k.rogueKey = d + "/rogue.key";
    // Read by the client's TLS context when the first HTTPS request makes it.
    setenv("SSL_CERT_FILE", (d + "/ca.pem").c_str(), 1);
    unsetenv("SSL_CERT_DIR");
    return k;
  }();
  return p;
}

// A small HTTP/1.1 server on 127.0.0.1 running on the test's event loop.
// Each request is recorded and answered by the handler's future: the full
// response text. The connection is closed after the answer.
struct TestServer {
  using Handler = std::function<Future<std::string>(const std::string& head, const std::string& body)>;

  explicit TestServer(Handler h, std::shared_ptr<ssl::context> tls = nullptr)
      : acceptor(EventLoop::current().io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        handler(std::move(h)),
        tlsCtx(std::move(tls)) {}
  ~TestServer() {
    boost::system::error_code ec;
    acceptor.close(ec);
  }
  int port() const { return acceptor.local_endpoint().port(); }

  tcp::acceptor acceptor;
  Handler handler;
  std::shared_ptr<ssl::context> tlsCtx;
  std::vector<std::string> heads;
  std::vector<std::string> bodies;
  std::vector<Future<void>> conns;
};

std::string targetOf(const std::string& head) {
  auto a = head.find(' ');
  auto b = head.find(' ', a + 1);
  return head.substr(a + 1, b - a - 1);
}

template <class Stream>
Future<void> serveOn(std::shared_ptr<TestServer> srv, std::shared_ptr<Stream> s) {
  std::string data;
  char chunk[4096];
  size_t headEnd;
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    size_t n = co_await s->async_read_some(asio::buffer(chunk), useFuture);
    data.append(chunk, n);
  }
  std::string head = data.substr(0, headEnd + 4);
  size_t len = 0;
  std::string lowerHead = head;
  for (auto& c : lowerHead) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto cl = lowerHead.find("content-length: ");
  if (cl != std::string::npos) len = std::stoul(head.substr(cl + 16));
  while (data.size() < headEnd + 4 + len) {
    size_t n = co_await s->async_read_some(asio::buffer(chunk), useFuture);
    data.append(chunk, n);
  }
  std::string body = data.substr(headEnd + 4, len);
  srv->heads.push_back(head);
  srv->bodies.push_back(body);
  std::string response = co_await srv->handler(head, body);
  co_await asio::async_write(*s, asio::buffer(response), useFuture);
}

Future<void> acceptLoop(std::shared_ptr<TestServer> srv) {
  for (;;) {
    tcp::socket sock = co_await srv->acceptor.async_accept(useFuture);
    if (srv->tlsCtx) {
      auto s = std::make_shared<ssl::stream<tcp::socket>>(std::move(sock), *srv->tlsCtx);
      srv->conns.push_back([](std::shared_ptr<TestServer> server, std::shared_ptr<ssl::stream<tcp::socket>> stream)
                               -> Future<void> {
        co_await stream->async_handshake(ssl::stream_base::server, useFuture);
        co_await serveOn(server, stream);
      }(srv, s));
    } else {
      srv->conns.push_back(serveOn(srv, std::make_shared<tcp::socket>(std::move(sock))));
    }
  }
}

std::shared_ptr<TestServer> startServer(TestServer::Handler h, std::shared_ptr<ssl::context> tls = nullptr) {
  auto srv = std::make_shared<TestServer>(std::move(h), std::move(tls));
  acceptLoop(srv);
  return srv;
}

std::string ok(const std::string& body, bool close = true) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         (close ? "Connection: close\r\n" : "") + "\r\n" + body;
}

Future<std::string> now(std::string s) { return readyFuture(std::move(s)); }

template <class T>
T await(Future<T> f, std::chrono::milliseconds deadline = std::chrono::milliseconds(5000)) {
  EXPECT_TRUE(runLoopUntil([&] { return f.finished(); }, deadline));
  return f.read();
}

std::string url(const std::shared_ptr<TestServer>& s, const std::string& path, const char* host = "127.0.0.1",
                const char* scheme = "http") {
  return std::string(scheme) + "://" + host + ":" + std::to_string(s->port()) + path;
}

TEST(ResourcePool, ServesWaitersFirstComeFirstServed) {
  ResourcePool<int> p;
  p.enqueue(1);
  auto a = p.dequeue();
  ASSERT_TRUE(a.finished());
  EXPECT_EQ(a.read(), 1);
  auto b = p.dequeue();
  auto c = p.dequeue();
  EXPECT_FALSE(b.finished());
  p.enqueue(7);
  EXPECT_TRUE(b.finished());
  EXPECT_EQ(b.read(), 7);
  EXPECT_FALSE(c.finished());
  EXPECT_TRUE(p.resources.empty());
  p.enqueue(8);
  EXPECT_EQ(c.read(), 8);
  p.enqueue(9);
  EXPECT_EQ(p.resources.size(), 1u);
}

TEST(HttpClientPool, PostsBodyWithHeadersAndReadsResponse) {
  auto srv = startServer([](const std::string&, const std::string& body) { return now(ok("got " + body)); });
  auto pool = newHttpClientPool(3);
  auto res = await(request(pool, url(srv, "/up?x=1"), "POST", R"({"a":1})",
                           {{"Connection", "close"}, {"User-Agent", "velmarond"}}, 5000));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"(got {"a":1})");
  ASSERT_EQ(srv->heads.size(), 1u);
  const std::string& head = srv->heads[0];
  EXPECT_EQ(head.rfind("POST /up?x=1 HTTP/1.1\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("connection: close\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("user-agent: velmarond\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Host: 127.0.0.1:" + std::to_string(srv->port()) + "\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Length: 7\r\n"), std::string::npos) << head;
  EXPECT_EQ(pool->pool.resources.size(), 3u);
}

TEST(HttpClientPool, SendsItsOwnUserAgentByDefault) {
  auto srv = startServer([](const std::string&, const std::string&) { return now(ok("")); });
  auto pool = newHttpClientPool(1);
  await(request(pool, url(srv, "/"), "GET", "", {}, 5000));
  ASSERT_EQ(srv->heads.size(), 1u);
  EXPECT_NE(srv->heads[0].find("User-Agent: "), std::string::npos);
}

TEST(HttpClientPool, ReconnectsWhenAKeptAliveConnectionWasDropped) {
  // The server closes after each answer without saying so.
  auto srv = startServer([](const std::string&, const std::string&) { return now(ok("fine", false)); });
  auto pool = newHttpClientPool(1);
  for (int i = 0; i < 3; ++i) {
    auto res = await(request(pool, url(srv, "/"), "GET", "", {}, 5000));
    EXPECT_EQ(res.body, "fine");
    ASSERT_TRUE(runLoopUntil([&] { return srv->conns.size() == size_t(i + 1) && srv->conns.back().finished(); }));
  }
  EXPECT_EQ(srv->heads.size(), 3u);
}

TEST(HttpClientPool, FollowsRedirects) {
  auto srv = startServer([](const std::string& head, const std::string&) {
    std::string t = targetOf(head);
    if (t == "/final") return now(ok("landed"));
    int n = std::stoi(t.substr(3));  // "/r/<n>"
    std::string next = n == 1 ? "/final" : "/r/" + std::to_string(n - 1);
    return now("HTTP/1.1 302 Found\r\nLocation: " + next + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  auto pool = newHttpClientPool(1);
  auto res = await(request(pool, url(srv, "/r/5"), "POST", "x", {}, 5000));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "landed");
  EXPECT_EQ(srv->heads.size(), 6u);
  // A 302 after a POST continues as a GET.
  EXPECT_EQ(srv->heads[1].rfind("GET /r/4 ", 0), 0u) << srv->heads[1];
}

// One redirect more than the client follows fails the request with the
// status; a redirect to itself ends the same way.
TEST(HttpClientPool, FailsBeyondFiveRedirects) {
  auto srv = startServer([](const std::string& head, const std::string&) {
    std::string t = targetOf(head);
    if (t == "/final") return now(ok("landed"));
    if (t == "/loop")
      return now("HTTP/1.1 307 Temporary Redirect\r\nLocation: /loop\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    int n = std::stoi(t.substr(3));  // "/r/<n>"
    std::string next = n == 1 ? "/final" : "/r/" + std::to_string(n - 1);
    return now("HTTP/1.1 302 Found\r\nLocation: " + next + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  struct Case {
    const char* path;
    const char* method;
    const char* error;
  };
  for (const Case& c : {Case{"/r/6", "GET", "HTTP status 302 after 5 redirects"},
                        Case{"/loop", "POST", "HTTP status 307 after 5 redirects"}}) {
    SCOPED_TRACE(c.path);
    srv->heads.clear();
    auto pool = newHttpClientPool(1);
    auto r = request(pool, url(srv, c.path), c.method, "x", {}, 5000);
    ASSERT_TRUE(runLoopUntil([&] { return r.finished(); }));
    EXPECT_EQ(testing::errorOf<HttpClientError>([&] { r.read(); }), c.error);
    EXPECT_EQ(srv->heads.size(), size_t(1 + kMaxRedirects));
    EXPECT_EQ(pool->pool.resources.size(), 1u);
  }
}

TEST(HttpClientPool, RedirectKeepsMethodAndBodyFor307) {
  auto srv = startServer([](const std::string& head, const std::string&) {
    if (targetOf(head) == "/old")
      return now("HTTP/1.1 307 Temporary Redirect\r\nLocation: /new\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return now(ok("ok"));
  });
  auto pool = newHttpClientPool(1);
  await(request(pool, url(srv, "/old"), "PUT", "payload", {}, 5000));
  ASSERT_EQ(srv->heads.size(), 2u);
  EXPECT_EQ(srv->heads[1].rfind("PUT /new ", 0), 0u);
  EXPECT_EQ(srv->bodies[1], "payload");
}

TEST(HttpClientPool, ThreeClientsServeWaitersInOrder) {
  std::vector<Future<std::string>> held;
  auto srv = startServer([&held](const std::string&, const std::string&) {
    Future<std::string> f;
    held.push_back(f);
    return f;
  });
  auto pool = newHttpClientPool(3);
  std::vector<Future<HttpResponse>> rs;
  for (int i = 1; i <= 4; ++i) rs.push_back(request(pool, url(srv, "/" + std::to_string(i)), "GET", "", {}, 5000));
  ASSERT_TRUE(runLoopUntil([&] { return held.size() == 3; }));
  EXPECT_FALSE(runLoopUntil([&] { return held.size() > 3; }, std::chrono::milliseconds(100)));
  rs.push_back(request(pool, url(srv, "/5"), "GET", "", {}, 5000));
  EXPECT_EQ(pool->pool.waiters.size(), 2u);

  held[0].complete(ok("one"));
  ASSERT_TRUE(runLoopUntil([&] { return held.size() == 4; }));
  EXPECT_EQ(await(rs[0]).body, "one");
  EXPECT_EQ(targetOf(srv->heads[3]), "/4");
  EXPECT_FALSE(runLoopUntil([&] { return held.size() > 4; }, std::chrono::milliseconds(100)));

  held[1].complete(ok("two"));
  ASSERT_TRUE(runLoopUntil([&] { return held.size() == 5; }));
  EXPECT_EQ(targetOf(srv->heads[4]), "/5");
  for (size_t i = 2; i < 5; ++i) held[i].complete(ok("rest"));
  for (auto& r : rs) EXPECT_EQ(await(r).status, 200);
  EXPECT_EQ(pool->pool.resources.size(), 3u);
}

TEST(HttpClientPool, TimesOutAndTheClientServesTheNextRequest) {
  bool silent = true;
  auto srv = startServer([&silent](const std::string&, const std::string&) {
    if (silent) return Future<std::string>();  // never answers
    return now(ok("late but fine"));
  });
  auto pool = newHttpClientPool(1);
  auto start = std::chrono::steady_clock::now();
  auto r = request(pool, url(srv, "/"), "POST", "{}", {}, 200);
  ASSERT_TRUE(runLoopUntil([&] { return r.finished(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  ASSERT_TRUE(r.failed());
  try {
    r.read();
  } catch (const RequestTimeoutError& e) {
    EXPECT_STREQ(e.what(), "timeout=200ms");
  }
  EXPECT_EQ(pool->pool.resources.size(), 1u);
  silent = false;
  EXPECT_EQ(await(request(pool, url(srv, "/"), "GET", "", {}, 5000)).body, "late but fine");
}

TEST(HttpClientPool, AnswerAfterTheLimitChangesNothing) {
  auto srv = startServer([](const std::string&, const std::string&) -> Future<std::string> {
    co_await sleepAsync(300);
    co_return ok("too late");
  });
  auto pool = newHttpClientPool(1);
  auto r = request(pool, url(srv, "/"), "GET", "", {}, 100);
  ASSERT_TRUE(runLoopUntil([&] { return r.finished(); }));
  EXPECT_THROW(r.read(), RequestTimeoutError);
  // Let the late answer come and go.
  velmarond::testing::runLoopUntil([] { return false; }, std::chrono::milliseconds(400));
  EXPECT_THROW(r.read(), RequestTimeoutError);
  auto again = request(pool, url(srv, "/"), "GET", "", {}, 2000);
  EXPECT_EQ(await(again).body, "too late");
}

TEST(HttpClientPool, RefusedConnectionFailsAndReturnsTheClient) {
  int port;
  {
    tcp::acceptor a(EventLoop::current().io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = a.local_endpoint().port();
  }
  auto pool = newHttpClientPool(1);
  auto r = request(pool, "http://127.0.0.1:" + std::to_string(port) + "/", "POST", "x", {}, 5000);
  ASSERT_TRUE(runLoopUntil([&] { return r.finished(); }, std::chrono::milliseconds(2000)));
  EXPECT_THROW(r.read(), OSError);
  EXPECT_EQ(pool->pool.resources.size(), 1u);
}

TEST(HttpClientPool, BadUrlFails) {
  auto pool = newHttpClientPool(1);
  for (const char* u : {"ftp://example.org/", "no-scheme", "http:///path", "http://host:12x/"}) {
    auto r = request(pool, u, "GET", "", {}, 1000);
    ASSERT_TRUE(runLoopUntil([&] { return r.finished(); }));
    EXPECT_THROW(r.read(), HttpClientError) << u;
  }
  EXPECT_EQ(pool->pool.resources.size(), 1u);
}

std::shared_ptr<ssl::context> serverTls(const std::string& cert, const std::string& key) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ctx->use_certificate_chain_file(cert);
  ctx->use_private_key_file(key, ssl::context::pem);
  return ctx;
}

TEST(HttpClientPool, HttpsWithATrustedCertificateForTheHost) {
  auto srv = startServer([](const std::string&, const std::string& body) { return now(ok("secure " + body)); },
                         serverTls(pki().serverCert, pki().serverKey));
  auto pool = newHttpClientPool(1);
  auto res = await(request(pool, url(srv, "/x", "localhost", "https"), "POST", "hi", {}, 5000));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "secure hi");
}

TEST(HttpClientPool, HttpsRefusesUntrustedOrMisnamedServers) {
  struct Case {
    const char* name;
    std::string cert, key;
    const char* host;
  };
  for (const auto& c : {Case{"self-signed", pki().rogueCert, pki().rogueKey, "localhost"},
                        Case{"other host name", pki().serverCert, pki().serverKey, "127.0.0.1"}}) {
    auto srv = startServer([](const std::string&, const std::string&) { return now(ok("leak")); },
                           serverTls(c.cert, c.key));
    auto pool = newHttpClientPool(1);
    auto r = request(pool, url(srv, "/", c.host, "https"), "POST", "secret", {}, 5000);
    ASSERT_TRUE(runLoopUntil([&] { return r.finished(); })) << c.name;
    EXPECT_THROW(r.read(), OSError) << c.name;
    EXPECT_TRUE(srv->bodies.empty()) << c.name;
    EXPECT_EQ(pool->pool.resources.size(), 1u) << c.name;
  }
}

// The examples of RFC 3986 (5.4), and Locations whose query holds a "://".
TEST(ClientUrl, ResolvesReferencesAsRfc3986Says) {
  const ClientUrl base = parseClientUrl("http://a/b/c/d;p?q");
  struct Case {
    const char* reference;
    const char* resolved;
  } cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q"},
      {"g#s", "http://a/b/c/g"},
      {";x", "http://a/b/c/;x"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"..g", "http://a/b/c/..g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"http:g", "http:g"},
      {"HTTPS://b/x", "HTTPS://b/x"},
      {"/next?from=http://evil/x", "http://a/next?from=http://evil/x"},
      {"next?to=https://evil:1/", "http://a/b/c/next?to=https://evil:1/"},
      {"?u=//evil/", "http://a/b/c/d;p?u=//evil/"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolveReference(base, c.reference), c.resolved) << c.reference;
  // The base's port stays with it; a default port is not written.
  EXPECT_EQ(resolveReference(parseClientUrl("https://h:8443/up"), "/x"), "https://h:8443/x");
  EXPECT_EQ(resolveReference(parseClientUrl("https://[::1]:443/up"), "x"), "https://[::1]/x");
}

TEST(ClientUrl, UserInfoIsShownAsStarsInTheLog) {
  struct Case {
    const char* url;
    const char* shown;
  } cases[] = {
      {"http://user:secret@host/up", "http://***@host/up"},
      {"https://user@host:8443", "https://***@host:8443"},
      {"http://u:p@ss@host/a@b?c=d@e", "http://***@host/a@b?c=d@e"},
      {"http://host/up?mail=a@b", "http://host/up?mail=a@b"},
      {"http://host/up#a@b", "http://host/up#a@b"},
      {"user:secret@host/up", "***@host/up"},
      {"ht tp://user:secret@host/", "ht tp://***@host/"},
      {"user:secret@host://x/y", "***@host://x/y"},
      {"http://[::1]:80/up", "http://[::1]:80/up"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(urlForLog(c.url), c.shown) << c.url;
}

TEST(ClientUrl, CredentialsArePercentDecodedAndCheckedForBasic) {
  struct Case {
    const char* url;
    const char* credentials;  // nullptr: refused
  } cases[] = {
      {"http://host/up", ""},
      {"http://user:secret@host/up", "user:secret"},
      {"http://user@host/up", "user:"},
      {"http://@host/up", ""},
      {"http://gw%20one:p%40ss%3Aw%2fd@host/up", "gw one:p@ss:w/d"},
      {"http://user:a:b@host/up", "user:a:b"},
      {"http://us%3Aer:secret@host/up", nullptr},
      {"http://user:secret%2@host/up", nullptr},
      {"http://user:secret%zz@host/up", nullptr},
  };
  for (const Case& c : cases) {
    if (c.credentials == nullptr) {
      const std::string error = testing::errorOf<HttpClientError>([&] { parseClientUrl(c.url); });
      EXPECT_EQ(error.find("secret"), std::string::npos) << error;
      EXPECT_FALSE(error.empty()) << c.url;
    } else {
      EXPECT_EQ(parseClientUrl(c.url).credentials, c.credentials) << c.url;
    }
  }
  // An error names the URL without its user info.
  EXPECT_EQ(testing::errorOf<HttpClientError>([] { parseClientUrl("http://user:secret@/up"); }),
            "Invalid URL: http://***@/up");
}

std::string redirectTo(const std::string& location) {
  return "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + location +
         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

std::string lowerCase(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// A redirect is followed only to the request's own scheme, host and port:
// the body and the credentials reach no other server, and a Location's own
// user info is not taken.
TEST(HttpClientPool, RedirectsStayAtTheRequestsOrigin) {
  auto other = startServer([](const std::string&, const std::string&) { return now(ok("elsewhere")); });
  std::map<std::string, std::string> locations;
  auto srv = startServer([&locations](const std::string& head, const std::string&) {
    const std::string t = targetOf(head);
    auto it = locations.find(t.substr(0, t.find('?')));
    return now(it == locations.end() ? ok("landed") : redirectTo(it->second));
  });
  const std::string port = std::to_string(srv->port());
  const std::string otherPort = std::to_string(other->port());
  locations = {
      {"/same", "http://127.0.0.1:" + port + "/ok"},
      {"/relative", "../ok?next=http://localhost:" + otherPort + "/x"},
      {"/userinfo", "http://evil:pw@127.0.0.1:" + port + "/ok"},
      {"/host", "http://localhost:" + port + "/ok"},
      {"/port", "http://127.0.0.1:" + otherPort + "/ok"},
      {"/network", "//localhost:" + otherPort + "/ok"},
      {"/scheme", "https://127.0.0.1:" + port + "/ok"},
  };
  struct Case {
    const char* path;
    const char* target;  // where the body went next; nullptr: refused
    std::string refused;
  } cases[] = {
      {"/same", "/ok", ""},
      {"/relative", "/ok?next=http://localhost:", ""},
      {"/userinfo", "/ok", ""},
      {"/host", nullptr, "HTTP status 307 to http://localhost:" + port + "/ok refused: another scheme, host or port"},
      {"/port", nullptr, "HTTP status 307 to http://127.0.0.1:" + otherPort + "/ok refused: another scheme, host or port"},
      {"/network", nullptr, "HTTP status 307 to http://localhost:" + otherPort + "/ok refused: another scheme, host or port"},
      {"/scheme", nullptr, "HTTP status 307 to https://127.0.0.1:" + port + "/ok refused: another scheme, host or port"},
  };
  const std::string basic = "authorization: basic " + lowerCase(base64(std::span<const uint8_t>(
                                                          reinterpret_cast<const uint8_t*>("gw:s3cret"), 9)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    srv->heads.clear();
    srv->bodies.clear();
    auto pool = newHttpClientPool(1);
    auto r = request(pool, "http://gw:s3cret@127.0.0.1:" + port + c.path, "POST", "report", {}, 5000);
    ASSERT_TRUE(runLoopUntil([&] { return r.finished(); }));
    if (c.target == nullptr) {
      EXPECT_EQ(testing::errorOf<HttpClientError>([&] { r.read(); }), c.refused);
      EXPECT_EQ(srv->heads.size(), 1u);
    } else {
      EXPECT_EQ(r.read().body, "landed");
      ASSERT_EQ(srv->heads.size(), 2u);
      EXPECT_EQ(targetOf(srv->heads[1]).rfind(c.target, 0), 0u) << srv->heads[1];
      EXPECT_EQ(srv->bodies[1], "report");
    }
    for (const std::string& head : srv->heads) EXPECT_NE(lowerCase(head).find(basic + "\r\n"), std::string::npos) << head;
    EXPECT_EQ(pool->pool.resources.size(), 1u);
  }
  EXPECT_TRUE(other->heads.empty());
}

// An upload over TLS never goes on in clear: neither a 307 (which would
// carry the body) nor a 301 (which would go on without it) to http.
TEST(HttpClientPool, HttpsIsNeverRedirectedToHttp) {
  auto plain = startServer([](const std::string&, const std::string&) { return now(ok("in clear")); });
  const std::string clear = "http://localhost:" + std::to_string(plain->port()) + "/up";
  for (const char* status : {"307 Temporary Redirect", "301 Moved Permanently"}) {
    SCOPED_TRACE(status);
    auto tls = startServer(
        [&](const std::string&, const std::string&) {
          return now(std::string("HTTP/1.1 ") + status + "\r\nLocation: " + clear +
                     "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        },
        serverTls(pki().serverCert, pki().serverKey));
    auto pool = newHttpClientPool(1);
    auto r = request(pool, url(tls, "/up", "localhost", "https"), "POST", "report", {}, 5000);
    ASSERT_TRUE(runLoopUntil([&] { return r.finished(); }));
    EXPECT_EQ(testing::errorOf<HttpClientError>([&] { r.read(); }),
              "HTTP status " + std::string(status, 3) + " to " + clear + " refused: another scheme, host or port");
    EXPECT_EQ(tls->heads.size(), 1u);
  }
  EXPECT_TRUE(plain->heads.empty());
}

}  // namespace
}  // namespace velmarond

namespace velmarond {
namespace {

// A peer that takes connections and never says anything, over plain TCP:
// what it holds is released by close().
struct SilentPeer {
  tcp::acceptor acceptor{EventLoop::current().io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::vector<std::shared_ptr<tcp::socket>> held;
  Future<void> accepting;
  SilentPeer() { accepting = accept(); }
  Future<void> accept() {
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(co_await acceptor.async_accept(useFuture));
      held.push_back(sock);
    }
  }
  int port() const { return acceptor.local_endpoint().port(); }
  // Lets the accepting loop end while this object exists: a connection
  // accepted just before would otherwise resume it after the test.
  void close() {
    boost::system::error_code ec;
    acceptor.close(ec);
    velmarond::testing::runLoopUntil([this] { return accepting.finished(); }, std::chrono::milliseconds(2000));
    for (auto& s : held) s->close(ec);
  }
};

// Requests against peers that never answer, whatever stage they stall in:
// each fails at its limit and the client's descriptors are given back, so
// their count stays flat however many requests came.
TEST(HttpClientPool, TimeOutClosesWhateverTheClientHolds) {
  pki();
  {
    // The first name look-up starts asio's resolver thread and its
    // descriptors, which stay for the process's life: not the client's.
    auto srv = startServer([](const std::string&, const std::string&) { return now(ok("warm")); });
    EXPECT_EQ(await(request(newHttpClientPool(1), url(srv, "/", "localhost"), "GET", "", {}, 5000)).body, "warm");
  }
  struct Case {
    const char* stage;
    const char* scheme;
  };
  for (const Case& c : {Case{"response (HTTP)", "http"}, Case{"TLS handshake (HTTPS)", "https"},
                        Case{"connecting", "http"}}) {
    SCOPED_TRACE(c.stage);
    const size_t before = openDescriptors();
    SilentPeer peer;
    // For the connecting stage: a listener whose accept queue is full (one
    // connection made and never accepted), so further handshakes stall.
    std::optional<tcp::acceptor> full;
    std::optional<tcp::socket> filler;
    int port = peer.port();
    if (std::string(c.stage) == "connecting") {
      full.emplace(EventLoop::current().io());
      full->open(tcp::v4());
      full->bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      full->listen(0);
      filler.emplace(EventLoop::current().io());
      filler->connect(full->local_endpoint());
      port = full->local_endpoint().port();
    }
    const std::string host = std::string(c.scheme) == "https" ? "localhost" : "127.0.0.1";
    const std::string target = std::string(c.scheme) + "://" + host + ":" + std::to_string(port) + "/up";
    auto pool = newHttpClientPool(3);
    std::vector<Future<HttpResponse>> rs;
    for (int i = 0; i < 12; ++i) rs.push_back(request(pool, target, "POST", "{}", {}, 150));
    ASSERT_TRUE(runLoopUntil([&] {
      return std::all_of(rs.begin(), rs.end(), [](const auto& r) { return r.finished(); });
    }, std::chrono::milliseconds(5000)));
    for (auto& r : rs) EXPECT_THROW(r.read(), RequestTimeoutError);
    EXPECT_EQ(pool->pool.resources.size(), 3u);
    // The stalled operations end once their sockets are closed.
    velmarond::testing::runLoopUntil([] { return false; }, std::chrono::milliseconds(50));
    peer.close();
    boost::system::error_code ec;
    if (filler) filler->close(ec);
    if (full) full->close(ec);
    EXPECT_LE(openDescriptors(), before) << "descriptors left open by timed-out requests";
  }
}

// Requests beyond the waiting bounds, in count or in bytes, fail at once
// instead of queueing; those within them wait their turn.
TEST(HttpClientPool, WaitingRequestsAreBoundedInCountAndBytes) {
  SilentPeer peer;
  const std::string target = "http://127.0.0.1:" + std::to_string(peer.port()) + "/";
  const std::string quarter(kMaxWaitingRequestBytes / 4, 'x');
  struct Case {
    const char* name;
    size_t waiting;
    std::string body;
  };
  for (const Case& c : {Case{"count", kMaxWaitingRequests, "{}"}, Case{"bytes", 3, quarter}}) {
    SCOPED_TRACE(c.name);
    auto pool = newHttpClientPool(3);
    std::vector<Future<HttpResponse>> rs;
    // Short limits, so that the queue drains quickly at the end.
    for (size_t i = 0; i < 3 + c.waiting; ++i) rs.push_back(request(pool, target, "POST", c.body, {}, 1));
    EXPECT_EQ(pool->pool.waiters.size(), c.waiting);
    auto refused = request(pool, target, "POST", c.body, {}, 1);
    ASSERT_TRUE(refused.finished());
    EXPECT_THROW(refused.read(), PoolBusyError);
    for (auto& r : rs) EXPECT_FALSE(r.finished());
    // Once the first three time out, waiters move up and new requests fit.
    ASSERT_TRUE(runLoopUntil([&] { return pool->pool.waiters.size() < c.waiting; }, std::chrono::milliseconds(2000)));
    rs.push_back(request(pool, target, "POST", c.body, {}, 1));
    EXPECT_FALSE(rs.back().finished());
    ASSERT_TRUE(runLoopUntil([&] {
      return std::all_of(rs.begin(), rs.end(), [](const auto& r) { return r.finished(); });
    }, std::chrono::milliseconds(20000)));
    EXPECT_EQ(pool->waitingBytes, 0u);
  }
  peer.close();
}

// An IPv6 literal in the URL's host.
TEST(HttpClientPool, Ipv6LiteralHost) {
  tcp::acceptor probe(EventLoop::current().io());
  boost::system::error_code ec;
  probe.open(tcp::v6(), ec);
  if (!ec) probe.bind(tcp::endpoint(asio::ip::make_address("::1"), 0), ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback: " << ec.message();
  probe.listen();
  const int port = probe.local_endpoint().port();
  std::string head;
  auto serve = [&]() -> Future<void> {
    tcp::socket s = co_await probe.async_accept(useFuture);
    char buf[4096];
    size_t n = co_await s.async_read_some(asio::buffer(buf), useFuture);
    head.assign(buf, n);
    std::string res = ok("v6");
    co_await asio::async_write(s, asio::buffer(res), useFuture);
  };
  auto served = serve();
  auto pool = newHttpClientPool(1);
  EXPECT_EQ(await(request(pool, "http://[::1]:" + std::to_string(port) + "/x", "GET", "", {}, 2000)).body, "v6");
  EXPECT_NE(head.find("\r\nHost: [::1]:" + std::to_string(port) + "\r\n"), std::string::npos) << head;
}

}  // namespace
}  // namespace velmarond
