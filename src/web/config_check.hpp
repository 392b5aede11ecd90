// Checks a forwarder configuration before it is written: the gateway must
// be able to run with it now and to start with it next time. Nothing here
// writes to the log.
#pragma once

#include <string>

#include "async/event_loop.hpp"
#include "json/json.hpp"

namespace velmarond {

// Highest GPIO number accepted for the concentrator's reset line.
inline constexpr int64_t kMaxGpioPin = 2047;
// With UDP forwarding, one forward per port from serv_port_down to
// serv_port_up: at most this many.
inline constexpr int64_t kMaxUdpForwards = 16;
// How long a patch may wait for its "server_address" or "listen" name to
// resolve.
inline constexpr int64_t kResolveLimitMs = 5000;

// The first member of doc whose kind or range the gateway cannot use, as
// "<section>.<member> must be <what it must be>"; empty when there is none.
// Every member that the radio, worker, session manager and web service read
// is checked for its JSON kind (a text where an integer is read is refused,
// not taken as the default) and, where its use limits it, its range.
std::string configProblem(const Json& doc);

// Where the web service listens now ("listen" and "port" of the
// configuration it started with); port 0: nowhere.
struct ServiceAddress {
  std::string address;
  int64_t port = 0;
};

// configProblem of merged, then the checks that depend on this host, for
// the members whose value differs from current: when "listen" or "port"
// changed, the address must be bindable here with the port the service will
// listen on (a service listening there now, and only it, does not count
// against it), and "server_address" must be an IP address or a name that
// resolves now. Fails with ForwarderConfigError (message as above).
Future<void> checkForwarderConfig(const Json& merged, const Json& current, ServiceAddress own = {});

}  // namespace velmarond
