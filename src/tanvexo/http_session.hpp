// One HTTP request as handlers see it, and the replies written to its
// connection.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "async/event_loop.hpp"
#include "errors.hpp"
#include "json/json.hpp"

namespace velmarond {

// Header collection: names compared without regard to case and kept in
// lower case, each name holding a list of values.
class HttpHeaders {
 public:
  using Entry = std::pair<std::string, std::vector<std::string>>;

  HttpHeaders() = default;
  HttpHeaders(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);

  // Replaces every value of name by the one value given.
  void set(std::string_view name, std::string value);
  // Adds one more value to name.
  void add(std::string_view name, std::string value);
  bool contains(std::string_view name) const;
  // The values of name; nullptr when it is absent.
  const std::vector<std::string>* values(std::string_view name) const;
  // The first value of name; empty when it is absent.
  std::string get(std::string_view name) const;
  bool erase(std::string_view name);

  // Names in lower case with their values, in the order they were added.
  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

// The pieces of a request's target. path is as received: without the
// query and with percent escapes left as they are.
struct HttpUrl {
  std::string scheme;
  std::string username;
  std::string password;
  std::string hostname;
  std::string port;
  std::string path;
  std::string query;
  std::string anchor;
};

// Splits a request target ("/a/b?x=1", or the absolute form
// "http://host:80/a?x") into its pieces.
HttpUrl parseRequestTarget(std::string_view target);

// Whether a and b are the same text when ASCII letters are compared without
// regard to case (header values, tokens, schemes and host names).
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// The value of the first parameter called name in a query ("a=1&auth=x"),
// its percent escapes decoded; none when the query has no such parameter.
// A "+" stays a "+": the values this service reads are never form text, and
// a Base64 value sent without escaping then still arrives whole.
std::optional<std::string> queryParameter(std::string_view query, std::string_view name);

// The client side of one HTTP connection, owned by the server.
class HttpConnection {
 public:
  virtual ~HttpConnection() = default;
  // Writes data whole. A peer that has gone (reset, broken pipe) is not an
  // error: the data is lost silently. Other write errors fail the future.
  virtual Future<void> write(std::string data) = 0;
};

struct HttpRequest {
  std::shared_ptr<HttpConnection> client;
  std::string method;  // "GET", "POST", ...
  HttpHeaders headers;
  int versionMajor = 1;
  int versionMinor = 1;
  HttpUrl url;
  std::string peerAddress;  // the client's IP address, as text
  std::string body;
};

class HttpSession {
 public:
  HttpSession(std::any made, std::string below, HttpRequest received)
      : path(std::move(below)), request(std::move(received)), context(std::move(made)) {}

  // The URL path below the mount point that matched, segments joined by
  // "/" without empty ones; empty at the mount point itself.
  std::string path;
  HttpRequest request;
  // What the server's context factory returned for this request.
  std::any context;

  // The context when the factory returned a std::shared_ptr<C>; a Defect
  // for any other type.
  template <class C>
  const std::shared_ptr<C>& contextAs() const {
    const auto* p = std::any_cast<std::shared_ptr<C>>(&context);
    if (p == nullptr) throw Defect(std::string("HTTP session context is not a ") + typeid(C).name());
    return *p;
  }
};

using HttpSessionRef = std::shared_ptr<HttpSession>;

HttpSessionRef newSession(std::any context, std::string path, HttpRequest request);

// "404 Not Found": the code, a space and the standard reason phrase; the
// digits alone for a code without one.
std::string httpStatusText(int code);

// "content-type" -> "Content-Type", "contentType" -> "Content-Type",
// "x__y" -> "X-Y".
std::string httpHeaderCase(std::string_view name);

// Writes the reply to the session's connection in one write: status line,
// the given headers, Content-Length, then the body (none for HEAD, whose
// Content-Length is still the body's). No other header is added.
Future<void> respond(HttpSessionRef session, int code, std::string body,
                     std::optional<HttpHeaders> headers = std::nullopt);
Future<void> respond(HttpSessionRef session, int code, const char* body,
                     std::optional<HttpHeaders> headers = std::nullopt);
// The compact text of json as the body, with "Content-Type" set to
// "application/json" in headers.
Future<void> respond(HttpSessionRef session, int code, const Json& json,
                     std::optional<HttpHeaders> headers = std::nullopt);
// The status text of code as the body.
Future<void> respond(HttpSessionRef session, int code, std::optional<HttpHeaders> headers = std::nullopt);
// Status 200 with json.
Future<void> respond(HttpSessionRef session, const Json& json, std::optional<HttpHeaders> headers = std::nullopt);

}  // namespace velmarond
