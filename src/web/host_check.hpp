// Which host names this service answers to, and the checks in front of the
// JSON API, the live feed and the console's page. A browser sends with
// every request of a page the Host that the page's address named, and with
// its scripts' requests the page's Origin: a request for a host that is not
// one of ours comes from a page whose name was pointed at this gateway (DNS
// rebinding), one from a foreign origin from another site's page in the
// operator's browser. Programs that are not browsers send no Origin and use
// an address or a name of this machine, so both checks let them through.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "json/json.hpp"
#include "tanvexo/http_handler.hpp"
#include "tanvexo/http_session.hpp"

namespace velmarond {

// Names that "web_hosts" of gateway_conf may list at most, and the longest
// host name (DNS's own limit).
inline constexpr size_t kMaxWebHosts = 16;
inline constexpr size_t kMaxHostNameChars = 253;

// Whether name is a DNS host name: dot-separated labels of 1 to 63 letters,
// digits, "-" and "_" that neither begin nor end with "-", at most 253
// characters, a final dot allowed.
bool isHostName(std::string_view name);

// The host names listed in "web_hosts" of gateway_conf, in lower case
// without a final dot: none when it is absent or not an array (logged).
// Entries that are not host names, and those beyond kMaxWebHosts, are left
// out with one log line that says how many.
std::vector<std::string> readWebHosts(const Json& conf);

// This machine's host name as the system gives it; empty when it cannot.
std::string machineHostName();

// Whether origin ("http://gw:9992") is the scheme "http" or "https" and
// exactly the authority that the client asked for (host, "gw:9992"), the
// host compared without regard to case.
bool isOwnOrigin(std::string_view origin, std::string_view host);

// The names this service answers to: any IP address, "localhost", the
// machine's host name (also with ".local"), and the names allowed in
// "web_hosts". Names are compared without regard to case and a final dot.
class ServiceHosts {
 public:
  // Refused host names logged per minute at most; one more line says when
  // others went unlogged.
  static constexpr size_t kMaxLoggedRefusals = 32;
  static constexpr int64_t kRefusalLogWindowMs = 60'000;

  using NameSource = std::function<std::string()>;
  using Clock = std::function<int64_t()>;  // monotonic milliseconds

  // The machine's name is asked for at each check that needs it, so that a
  // renamed machine keeps being served under its new name.
  explicit ServiceHosts(std::vector<std::string> allowed = {}, NameSource machineName = machineHostName);
  ServiceHosts(std::vector<std::string> allowed, NameSource machineName, Clock now);

  // Whether host, the value of a Host header ("gw", "gw:9992",
  // "10.0.0.5:9992", "[fe80::1]:9992"), names this service.
  bool names(std::string_view host) const;
  // Whether origin is a page of this service for a request that gave host:
  // isOwnOrigin, or an origin on a name of "web_hosts" (any scheme of the
  // two and any port, as behind a proxy that gives the backend's address).
  bool isOwnPage(std::string_view origin, std::string_view host) const;

  // Writes line to the log unless a line for key was written in the
  // current minute.
  void logRefusal(const std::string& key, std::string_view line);

 private:
  bool isAllowed(std::string_view name) const;

  std::vector<std::string> allowed_;
  NameSource machineName_;
  Clock now_;
  int64_t windowStart_ = 0;
  bool windowStarted_ = false;
  bool overflowLogged_ = false;
  std::unordered_set<std::string> logged_;
};

using ServiceHostsRef = std::shared_ptr<ServiceHosts>;

ServiceHostsRef newServiceHosts(std::vector<std::string> allowed = {});

// Raises HttpException 421 with API error 28000 and a message naming the
// host and "web_hosts" unless the request's Host (and the host of an
// absolute request target) names this service; the refusal is logged once
// per name and minute. A request without Host (HTTP/1.0: no browser) passes.
void checkHost(ServiceHosts& hosts, const HttpRequest& request);
// Raises HttpException 403 with API error 28002 when the request carries an
// Origin (one or several; "null" included) that is not a page of this
// service; a request without one passes.
void checkOrigin(const ServiceHosts& hosts, const HttpRequest& request);

// handler behind checkHost: for the console's page.
HttpHandler hostChecked(ServiceHostsRef hosts, HttpHandler handler);
// handler behind checkHost and checkOrigin: for the JSON API and the live
// feed, which a foreign page must not reach through the operator's browser.
HttpHandler hostAndOriginChecked(ServiceHostsRef hosts, HttpHandler handler);

}  // namespace velmarond
