// A fixed set of reusable asynchronous HTTP/1.1 clients with a time limit per
// request. Clients follow up to five redirects, each only to the request's
// own scheme, host and port, and speak HTTPS, verifying the server's chain
// against the system's trusted authorities and its host name. User info in
// a URL is sent as Basic authorization and never shown in the log. What a
// server sends back is bounded, so that no reply can make a client hold more
// than a few KiB.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/event_loop.hpp"
#include "errors.hpp"

namespace velmarond {

// First come, first served: at any time at least one of the queues is empty.
template <class T>
class ResourcePool {
 public:
  // Hands the resource to the oldest waiter, or keeps it idle.
  void enqueue(T resource) {
    if (!waiters.empty()) {
      Future<T> w = std::move(waiters.front());
      waiters.pop_front();
      w.complete(std::move(resource));
    } else {
      resources.push_back(std::move(resource));
    }
  }

  // A resource now when one is idle, otherwise when one comes back.
  Future<T> dequeue() {
    Future<T> f;
    if (!resources.empty()) {
      T r = std::move(resources.front());
      resources.pop_front();
      f.complete(std::move(r));
    } else {
      waiters.push_back(f);
    }
    return f;
  }

  std::deque<T> resources;
  std::deque<Future<T>> waiters;
};

using HttpClientHeaders = std::vector<std::pair<std::string, std::string>>;

// An http or https URL as the client requests it.
struct ClientUrl {
  std::string scheme;  // "http" or "https"
  std::string host;    // without brackets
  std::string port;
  std::string target;  // path and query
  bool ipv6 = false;
  // "user:password" of the URL's user info, percent-decoded; empty when the
  // URL has none.
  std::string credentials;

  bool tls() const { return scheme == "https"; }
  bool defaultPort() const { return port == (tls() ? "443" : "80"); }
  std::string hostHeader() const {
    std::string h = ipv6 ? "[" + host + "]" : host;
    if (!defaultPort()) h += ":" + port;
    return h;
  }
  std::string origin() const { return scheme + "://" + hostHeader(); }
  // Same scheme and port, and the same host whatever the letters' case.
  bool sameOrigin(const ClientUrl& o) const;
};

// Splits text into its parts (a missing port is the scheme's; the target is
// the path and query, "/" when empty, without the fragment). HttpClientError
// when text is not an http or https URL with a host, or when its user info
// has a "%" not followed by two hex digits or a user name with a ":" (which
// Basic authorization cannot carry).
ClientUrl parseClientUrl(const std::string& text);

// The URL that reference (a redirect's Location) names relative to base, as
// RFC 3986 (5.2) resolves it, without the fragment: a scheme is only the
// reference's leading letters before its first ":" ahead of any "/", "?" or
// "#", so a "://" inside a path or query is none.
std::string resolveReference(const ClientUrl& base, std::string_view reference);

// url as log lines show it: its user info, if any, as "***". Works on any
// text, a URL the client would refuse included.
std::string urlForLog(std::string_view url);

struct HttpResponse {
  int status = 0;
  HttpClientHeaders headers;  // names in lower case
  std::string body;
};

// A failed HTTP request: a bad URL, or a response that cannot be read.
class HttpClientError : public IOError {
 public:
  using IOError::IOError;
};

// A request refused because too many already wait for a client.
class PoolBusyError : public HttpClientError {
 public:
  using HttpClientError::HttpClientError;
};

class RequestTimeoutError : public CatchableError {
 public:
  explicit RequestTimeoutError(int64_t limitMs)
      : CatchableError("timeout=" + std::to_string(limitMs) + "ms") {}
};

// Redirects followed for one request; one more fails it.
inline constexpr int kMaxRedirects = 5;
// A response whose head (status line and fields) is longer fails, as does
// one whose body is longer, whether it announces its length or is chunked.
inline constexpr size_t kMaxResponseHeaderBytes = 8192;
inline constexpr size_t kMaxResponseBodyBytes = 8192;

// One client: at most one request at a time, one kept-alive connection.
class HttpClient;
std::shared_ptr<HttpClient> newHttpClient();
// Sends the request, following redirects; fails with the connection, TLS or
// protocol error, with HttpClientError for a response beyond the bounds above,
// a redirect beyond kMaxRedirects, or a redirect to another scheme, host or
// port (so an https request never goes on over http, and no body or
// credentials reach another server). The URL's credentials go as the
// "Authorization" header ("Basic" and their Base64) with every request of
// it, redirects included; a Location's own user info is ignored. A request
// is sent once: a kept-alive connection is used again only when the server
// has not closed it, and a request that went out is never repeated,
// whatever happened to it.
Future<HttpResponse> clientRequest(std::shared_ptr<HttpClient> client, std::string url, std::string method,
                                   std::string body, HttpClientHeaders headers);
// Drops the client's connection; a request in flight fails inside the client.
void closeClient(HttpClient& client);

// How many requests may wait for a free client, and how many bytes of URL,
// headers and body they may hold together; beyond either a request fails at
// once, so a slow server cannot make the queue grow without end. Sized so
// that the uploads of about five seconds at the radio's top rate (some 200
// packets a second, reports of up to 1 KiB) wait out a stall of the worker
// or of the server instead of failing.
inline constexpr size_t kMaxWaitingRequests = 1024;
inline constexpr size_t kMaxWaitingRequestBytes = 1024 * 1024;

struct HttpClientPool {
  int size = 0;
  ResourcePool<std::shared_ptr<HttpClient>> pool;
  size_t waitingBytes = 0;  // of the requests in pool.waiters
};

std::shared_ptr<HttpClientPool> newHttpClientPool(int n);

// Waits for a free client, then runs the request against a timer of limitMs:
// the first to finish decides the result; on time-out the client is closed
// (whatever it was doing: resolving, connecting, TLS, writing, reading) and
// the result fails with RequestTimeoutError. The client goes back to the
// pool once the result is decided. When kMaxWaitingRequests requests wait
// already, or this one's bytes would take the waiting ones beyond
// kMaxWaitingRequestBytes, fails at once with PoolBusyError.
Future<HttpResponse> request(std::shared_ptr<HttpClientPool> pool, std::string url, std::string method,
                             std::string body, HttpClientHeaders headers, int64_t limitMs);

}  // namespace velmarond
