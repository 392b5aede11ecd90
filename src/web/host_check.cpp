/*
 * Decides whether a request's Host header and Origin header name this gateway, and wraps handlers
 * so that these checks run before them. hostOf turns a Host value into a lower-case host without
 * port, and ServiceHosts::names accepts it when it is an IP literal, "localhost", a web_hosts
 * entry, or the machine's host name with or without ".local". A refused Host throws 421, and
 * ServiceHosts keeps the state that limits its log lines: each host name is logged once per
 * window, up to a cap. An Origin passes when its authority equals Host or its host is in
 * web_hosts; otherwise the request gets 403.
 */
#include "web/host_check.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <optional>

#include "async/event_loop.hpp"
#include "log.hpp"
#include "tanvexo/http_error.hpp"

namespace velmarond {

namespace {

// The longest DNS label allowed.
constexpr size_t kMaxLabelChars = 63;
// A refused Host is shown up to the length of a longest name with a port.
constexpr size_t kMaxShownHostChars = kMaxHostNameChars + 6;

// Host names are case-insensitive and "gw." is "gw" as a full name.
std::string normalName(std::string_view name) {
  // Only one trailing dot goes: "gw.." becomes "gw.", which then fails to match any name.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::string out(name);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isDigits(std::string_view s) { return std::all_of(s.begin(), s.end(), isDigit); }

// A character of a DNS label (ASCII only, whatever the locale).
bool isLabelChar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
}

// The host of a Host value "host[:port]": an IPv6 address with its
// brackets, or a name or IPv4 address made normal; none when the value is
// not of that form.
std::optional<std::string> hostOf(std::string_view value) {
  std::string_view host = value;
  std::string_view port;
  // Bracketed IPv6: "[::1]:9992" gives host "[::1]" and port "9992". Anything after "]" other than
  // ":port" is refused.
  if (!value.empty() && value.front() == '[') {
    size_t close = value.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = value.substr(0, close + 1);
    std::string_view rest = value.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
    if (!rest.empty()) port = rest.substr(1);
  } else if (size_t colon = value.find(':'); colon != std::string_view::npos) {
    host = value.substr(0, colon);
    port = value.substr(colon + 1);
  }
  // An empty port passes ("gw:" gives "gw"). The port's value is never part of the result.
  if (host.empty() || port.size() > 5 || !isDigits(port)) return std::nullopt;
  return normalName(host);
}

// An IPv4 address in dotted decimal, or an IPv6 address in brackets (a zone,
// "%eth0", allowed). No name that DNS could answer looks like either.
bool isAddress(const std::string& host) {
  std::array<unsigned char, sizeof(in6_addr)> bytes{};
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    std::string inner = host.substr(1, host.size() - 2);
    // The zone is cut off before parsing, since inet_pton does not take one.
    inner = inner.substr(0, inner.find('%'));
    return inet_pton(AF_INET6, inner.c_str(), bytes.data()) == 1;
  }
  // The buffer is sized for IPv6, so the same one serves IPv4.
  return inet_pton(AF_INET, host.c_str(), bytes.data()) == 1;
}

// "host[:port]" of an origin ("http://gw:9992"); none when origin is not
// the scheme "http" or "https" and an authority alone.
std::optional<std::string> originAuthority(std::string_view origin) {
  HttpUrl url = parseRequestTarget(origin);
  if (!equalsIgnoreCase(url.scheme, "http") && !equalsIgnoreCase(url.scheme, "https")) return std::nullopt;
  // The raw '?' and '#' checks refuse them even when the parser left query and anchor empty.
  if (!url.path.empty() || !url.query.empty() || !url.anchor.empty() || !url.username.empty() ||
      origin.find('?') != std::string_view::npos || origin.find('#') != std::string_view::npos)
    return std::nullopt;
  std::string authority = url.hostname;
  if (!url.port.empty()) authority += ":" + url.port;
  return authority;
}

// Several values of one header, as the client sent them.
std::string joined(const std::vector<std::string>& values) {
  std::string out;
  // Values are joined with a bare comma, only for the message and the log.
  for (const std::string& v : values) out += (out.empty() ? "" : ",") + v;
  return out;
}

[[noreturn]] void refuseHost(ServiceHosts& hosts, std::string_view host) {
  // Truncated so that a long Host cannot lengthen the log line or the reply.
  const std::string shown(host.substr(0, kMaxShownHostChars));
  const std::string message =
      "host " + quotedForLog(shown) + " is not a name of this gateway; allow it in \"web_hosts\" of gateway_conf";
  // Keyed by the normalized host when it parses, so "GW" and "gw:1" share one log entry for the
  // window.
  hosts.logRefusal(hostOf(shown).value_or(shown), "refused a request: " + message);
  // 421 Misdirected Request.
  raiseHttpException(421, ApiErrorCode::errForbidden, message);
}

}  // namespace

bool isHostName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > kMaxHostNameChars) return false;
  size_t start = 0;
  // Walks the labels between dots: "gw.example" gives "gw" and "example". After the last label,
  // start passes size and the loop ends. Two dots in a row give an empty label, which is refused.
  while (start <= name.size()) {
    size_t end = std::min(name.find('.', start), name.size());
    std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > kMaxLabelChars || label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), isLabelChar)) return false;
    start = end + 1;
  }
  return true;
}

std::vector<std::string> readWebHosts(const Json& conf) {
  const Json* gw = conf.find("gateway_conf");
  const Json* list = gw ? gw->find("web_hosts") : nullptr;
  std::vector<std::string> names;
  if (list == nullptr) return names;
  // A wrong kind is logged and yields no extra names rather than stopping the caller.
  if (!list->isArray()) {
    logLine("gateway_conf.web_hosts: not an array, left out");
    return names;
  }
  size_t leftOut = 0;
  for (const Json& entry : list->elems()) {
    // Entries past kMaxWebHosts count as left out, like non-strings and bad names. One line
    // reports the total.
    if (names.size() < kMaxWebHosts && entry.isString() && isHostName(entry.asString()))
      names.push_back(normalName(entry.asString()));
    else
      ++leftOut;
  }
  if (leftOut > 0)
    logLine("gateway_conf.web_hosts: " + std::to_string(leftOut) + " entries left out (host names only, at most " +
            std::to_string(kMaxWebHosts) + ")");
  return names;
}

std::string machineHostName() {
  std::array<char, 256> name{};
  // One byte is kept back so the name stays terminated if gethostname truncates it. On failure the
  // empty result gives names no machine name.
  if (gethostname(name.data(), name.size() - 1) != 0) return {};
  return std::string(name.data());
}

bool isOwnOrigin(std::string_view origin, std::string_view host) {
  // A request without Host never matches by equality here; isOwnPage may still accept it through
  // web_hosts.
  if (host.empty()) return false;
  std::optional<std::string> authority = originAuthority(origin);
  return authority && equalsIgnoreCase(*authority, host);
}

ServiceHosts::ServiceHosts(std::vector<std::string> allowed, NameSource machineName)
    : ServiceHosts(std::move(allowed), std::move(machineName), steadyMs) {}

ServiceHosts::ServiceHosts(std::vector<std::string> allowed, NameSource machineName, Clock now)
    : machineName_(std::move(machineName)), now_(std::move(now)) {
  // Stored normalized so that they compare equal with what hostOf returns.
  for (const std::string& name : allowed) allowed_.push_back(normalName(name));
}

bool ServiceHosts::isAllowed(std::string_view name) const {
  return std::find(allowed_.begin(), allowed_.end(), name) != allowed_.end();
}

bool ServiceHosts::names(std::string_view host) const {
  std::optional<std::string> name = hostOf(host);
  if (!name || name->empty()) return false;
  // Any IP literal passes, as does "LOCALHOST." after normalization.
  if (isAddress(*name) || *name == "localhost" || isAllowed(*name)) return true;
  // The machine name is asked for at each call, so a renamed host counts at once; with no source,
  // only the rules above apply.
  const std::string machine = normalName(machineName_ ? machineName_() : std::string());
  // With machine name "gw1", "GW1.local:9992" is accepted.
  return !machine.empty() && (*name == machine || *name == machine + ".local");
}

bool ServiceHosts::isOwnPage(std::string_view origin, std::string_view host) const {
  if (isOwnOrigin(origin, host)) return true;
  std::optional<std::string> authority = originAuthority(origin);
  std::optional<std::string> name = authority ? hostOf(*authority) : std::nullopt;
  return name && isAllowed(*name);
}

void ServiceHosts::logRefusal(const std::string& key, std::string_view line) {
  const int64_t now = now_();
  // A new window starts when the old one has run out or the clock went backwards. Clearing logged_
  // lets each name be logged again.
  if (!windowStarted_ || now - windowStart_ >= kRefusalLogWindowMs || now < windowStart_) {
    windowStarted_ = true;
    windowStart_ = now;
    overflowLogged_ = false;
    logged_.clear();
  }
  if (logged_.count(key) != 0) return;
  // Past the cap, one line says so per window and later names stay silent.
  if (logged_.size() >= kMaxLoggedRefusals) {
    if (!overflowLogged_)
      logLine("refused requests for more than " + std::to_string(kMaxLoggedRefusals) +
              " host names within a minute; the others go unlogged until it ends");
    overflowLogged_ = true;
    return;
  }
  logged_.insert(key);
  logLine(line);
}

ServiceHostsRef newServiceHosts(std::vector<std::string> allowed) {
  return std::make_shared<ServiceHosts>(std::move(allowed));
}

void checkHost(ServiceHosts& hosts, const HttpRequest& request) {
  if (const auto* values = request.headers.values("host")) {
    // A request without Host is not refused here. Two Host headers are refused even when they are
    // equal.
    if (values->size() != 1 || !hosts.names(values->front())) refuseHost(hosts, joined(*values));
  }
  // A target in absolute form ("GET http://gw/ui") names the host itself.
  if (!request.url.hostname.empty()) {
    // An absolute-form target must also name this gateway, besides any Host header.
    std::string authority = request.url.hostname;
    if (!request.url.port.empty()) authority += ":" + request.url.port;
    if (!hosts.names(authority)) refuseHost(hosts, authority);
  }
}

void checkOrigin(const ServiceHosts& hosts, const HttpRequest& request) {
  const auto* origins = request.headers.values("origin");
  // Requests without Origin, such as non-browser clients, pass.
  if (origins == nullptr) return;
  if (origins->size() != 1 || !hosts.isOwnPage(origins->front(), request.headers.get("host")))
    raiseHttpException(403, ApiErrorCode::errInsufficientAccessRight);
}

HttpHandler hostChecked(ServiceHostsRef hosts, HttpHandler handler) {
  return [hosts = std::move(hosts), handler = std::move(handler)](HttpSessionRef session) {
    // The checks throw before the handler is called, so the handler only sees accepted requests.
    checkHost(*hosts, session->request);
    return handler(std::move(session));
  };
}

HttpHandler hostAndOriginChecked(ServiceHostsRef hosts, HttpHandler handler) {
  return [hosts = std::move(hosts), handler = std::move(handler)](HttpSessionRef session) {
    checkHost(*hosts, session->request);
    // Host is checked first, so a bad Host answers 421 before Origin can give 403.
    checkOrigin(*hosts, session->request);
    return handler(std::move(session));
  };
}

}  // namespace velmarond
