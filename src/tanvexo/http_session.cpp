/*
 * Keeps header lists whose names match without regard to case, splits request targets and query
 * strings, and builds and writes the replies sent for a session. HttpHeaders stores one entry per
 * lower-cased name, each holding its values in the order they arrived; lookups scan the entries in
 * turn. parseRequestTarget peels off the fragment, then the query, then an absolute-form scheme
 * and authority, and leaves the path. The respond overload that takes a string body assembles the
 * status line, the re-cased headers, Content-Length and the body into one string and passes it to
 * the connection's write. The other overloads fill in a body, a content type or a status and then
 * call that one.
 */
#include "tanvexo/http_session.hpp"

#include <algorithm>
#include <cctype>

namespace velmarond {

namespace {

// The cast to unsigned char keeps std::tolower defined for bytes above 127. Lowering names here
// lets every lookup compare keys with plain ==.
std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

char upperAscii(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

// Codes not listed give an empty phrase, and httpStatusText then sends the digits alone, e.g. 299
// becomes "299".
std::string_view reasonPhrase(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

}  // namespace

HttpHeaders::HttpHeaders(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  for (const auto& [name, value] : pairs) add(name, std::string(value));
}

// If the name exists, assign(1, value) drops all its old values and keeps the entry's place.
// Otherwise a new entry is appended at the end.
void HttpHeaders::set(std::string_view name, std::string value) {
  std::string key = lowerAscii(name);
  for (auto& [n, values] : entries_) {
    if (n == key) {
      values.assign(1, std::move(value));
      return;
    }
  }
  entries_.emplace_back(std::move(key), std::vector<std::string>{std::move(value)});
}

// Repeated values for one name stay in arrival order under a single entry; they are not merged
// into one string.
void HttpHeaders::add(std::string_view name, std::string value) {
  std::string key = lowerAscii(name);
  for (auto& [n, values] : entries_) {
    if (n == key) {
      values.push_back(std::move(value));
      return;
    }
  }
  entries_.emplace_back(std::move(key), std::vector<std::string>{std::move(value)});
}

// The pointer refers into entries_, so a later add of a new name (which may grow the vector) or an
// erase can leave it dangling.
const std::vector<std::string>* HttpHeaders::values(std::string_view name) const {
  std::string key = lowerAscii(name);
  for (const auto& [n, values] : entries_)
    if (n == key) return &values;
  return nullptr;
}

bool HttpHeaders::contains(std::string_view name) const { return values(name) != nullptr; }

std::string HttpHeaders::get(std::string_view name) const {
  const auto* v = values(name);
  // A missing name or an empty value list both give an empty string, so get cannot tell an absent
  // header from one sent empty.
  return v == nullptr || v->empty() ? std::string() : v->front();
}

// Removes the name together with all of its values.
bool HttpHeaders::erase(std::string_view name) {
  std::string key = lowerAscii(name);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

HttpUrl parseRequestTarget(std::string_view target) {
  HttpUrl url;
  if (size_t hash = target.find('#'); hash != std::string_view::npos) {
    url.anchor = std::string(target.substr(hash + 1));
    target = target.substr(0, hash);
  }
  if (size_t q = target.find('?'); q != std::string_view::npos) {
    url.query = std::string(target.substr(q + 1));
    target = target.substr(0, q);
  }
  // Absolute form: scheme "://" authority path.
  size_t sep = target.find("://");
  if (!target.empty() && target.front() != '/' && sep != std::string_view::npos) {
    url.scheme = std::string(target.substr(0, sep));
    std::string_view rest = target.substr(sep + 3);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    target = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // rfind takes the last '@', so the user part may itself contain '@'. The first ':' in the user
    // part separates the username from the password.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view user = authority.substr(0, at);
      authority = authority.substr(at + 1);
      size_t colon = user.find(':');
      url.username = std::string(user.substr(0, colon));
      if (colon != std::string_view::npos) url.password = std::string(user.substr(colon + 1));
    }
    size_t colon = authority.rfind(':');
    size_t bracket = authority.rfind(']');
    // A colon only counts as a port separator when it comes after the last ']'. So "[::1]:80"
    // gives host "[::1]" and port "80", while "[::1]" alone gets no port.
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
      url.port = std::string(authority.substr(colon + 1));
      authority = authority.substr(0, colon);
    }
    url.hostname = std::string(authority);
  }
  url.path = std::string(target);
  return url;
}

namespace {

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An escape that is not "%" and two hex digits is kept as it stands.
std::string percentDecoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A '%' needs two more characters after it. "%41" becomes "A", while "%4" at the end or "%zz"
    // is copied through unchanged.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hexDigitValue(s[i + 1]);
      int lo = hexDigitValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Pairs are split on '&' and the name is decoded before an exact, case-sensitive match. A bare "a"
// in "a&b=2" gives an empty string for "a", which differs from nullopt.
std::optional<std::string> queryParameter(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = pair.find('=');
    if (percentDecoded(pair.substr(0, eq)) != name) continue;
    return eq == std::string_view::npos ? std::string() : percentDecoded(pair.substr(eq + 1));
  }
  return std::nullopt;
}

HttpSessionRef newSession(std::any context, std::string path, HttpRequest request) {
  return std::make_shared<HttpSession>(std::move(context), std::move(path), std::move(request));
}

std::string httpStatusText(int code) {
  std::string text = std::to_string(code);
  std::string_view reason = reasonPhrase(code);
  if (!reason.empty()) {
    text.push_back(' ');
    text += reason;
  }
  return text;
}

// Hyphens or underscores in a run collapse to one '-', the letter after them is upper-cased, and
// an upper-case letter starts a new word. Names from HttpHeaders arrive lower-cased, so only the
// separators matter for them.
std::string httpHeaderCase(std::string_view name) {
  std::string out;
  if (name.empty()) return out;
  out.push_back(upperAscii(name.front()));
  bool afterSeparator = false;
  for (char c : name.substr(1)) {
    if (c == '-' || c == '_') {
      if (!afterSeparator) out.push_back('-');
      afterSeparator = true;
    } else if (c >= 'A' && c <= 'Z') {
      if (!afterSeparator) out.push_back('-');
      out.push_back(c);
      afterSeparator = false;
    } else if (afterSeparator) {
      out.push_back(upperAscii(c));
      afterSeparator = false;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A session without a connection gives a failed future rather than an exception.
Future<void> respond(HttpSessionRef session, int code, std::string body, std::optional<HttpHeaders> headers) {
  std::shared_ptr<HttpConnection> client = session->request.client;
  if (!client) return failedFuture(std::make_exception_ptr(Defect("HTTP session without a client connection")));
  // The whole reply goes out as one write: one system call and one write
  // time limit for a small reply, however many headers it has.
  const std::string status = httpStatusText(code);
  const std::string length = std::to_string(body.size());
  // A HEAD reply says how long the body would be and sends none: the next
  // reply on the connection follows at once.
  const bool withBody = session->request.method != "HEAD";
  // 9, 2, 16 and 4 are the lengths of "HTTP/1.1 ", a line end, "Content-Length: " and the closing
  // blank line. The reservation lets the reply grow without reallocating.
  size_t size = 9 + status.size() + 2 + 16 + length.size() + 4 + (withBody ? body.size() : 0);
  if (headers)
    for (const auto& [name, values] : headers->entries())
      for (const std::string& value : values) size += name.size() + 2 + value.size() + 2 + 4;
  std::string reply;
  reply.reserve(size);
  reply += "HTTP/1.1 ";
  reply += status;
  reply += "\r\n";
  if (headers) {
    for (const auto& [name, values] : headers->entries()) {
      // The name is cased once per entry; each of its values then becomes a separate header line.
      const std::string casedName = httpHeaderCase(name);
      for (const std::string& value : values) {
        reply += casedName;
        reply += ": ";
        reply += value;
        reply += "\r\n";
      }
    }
  }
  // Content-Length is always the body's size, even for HEAD, where the body itself is left out.
  reply += "Content-Length: ";
  reply += length;
  reply += "\r\n\r\n";
  if (withBody) reply += body;
  return client->write(std::move(reply));
}

Future<void> respond(HttpSessionRef session, int code, const char* body, std::optional<HttpHeaders> headers) {
  return respond(std::move(session), code, std::string(body), std::move(headers));
}

// Any Content-Type the caller supplied is replaced.
Future<void> respond(HttpSessionRef session, int code, const Json& json, std::optional<HttpHeaders> headers) {
  if (!headers) headers.emplace();
  headers->set("Content-Type", "application/json");
  return respond(std::move(session), code, json.toCompact(), std::move(headers));
}

// The body is the status text itself, e.g. 404 sends "404 Not Found" with Content-Length 13.
Future<void> respond(HttpSessionRef session, int code, std::optional<HttpHeaders> headers) {
  return respond(std::move(session), code, httpStatusText(code), std::move(headers));
}

Future<void> respond(HttpSessionRef session, const Json& json, std::optional<HttpHeaders> headers) {
  return respond(std::move(session), 200, json, std::move(headers));
}

}  // namespace velmarond
