#include "web/config_check.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string_view>

#include "lorawan/lorawan_session.hpp"
#include "lorawan/lorawan_utils.hpp"
#include "sx1301/sx1301_conf.hpp"
#include "utils/http_client_pool.hpp"
#include "web/api.hpp"
#include "web/host_check.hpp"

namespace velmarond {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

constexpr int64_t kInt32Min = INT32_MIN;
constexpr int64_t kInt32Max = INT32_MAX;

// A refusal naming the member: "<path> must be <what>".
[[noreturn]] void refuse(const std::string& path, std::string_view what) {
  throw ForwarderConfigError(path + " must be " + std::string(what));
}

// One object of the document and its path in messages.
class Section {
 public:
  Section(const Json* obj, std::string path) : obj_(obj), path_(std::move(path)) {}

  const Json* get(std::string_view key) const { return obj_ ? obj_->find(key) : nullptr; }
  std::string pathOf(std::string_view key) const { return path_ + "." + std::string(key); }

  bool boolean(std::string_view key, bool def = false) const {
    const Json* v = get(key);
    if (!v) return def;
    if (!v->isBool()) refuse(pathOf(key), "true or false");
    return v->asBool();
  }
  int64_t integer(std::string_view key, int64_t lo, int64_t hi, int64_t def = 0) const {
    const Json* v = get(key);
    if (!v) return def;
    if (!v->isInt() || v->asInt() < lo || v->asInt() > hi)
      refuse(pathOf(key), "an integer from " + std::to_string(lo) + " to " + std::to_string(hi));
    return v->asInt();
  }
  // An integer that has no default the radio could use.
  int64_t required(std::string_view key, int64_t lo, int64_t hi) const {
    if (!get(key)) refuse(pathOf(key), "an integer from " + std::to_string(lo) + " to " + std::to_string(hi));
    return integer(key, lo, hi);
  }
  void number(std::string_view key) const {
    const Json* v = get(key);
    if (v && !v->isInt() && !v->isFloat()) refuse(pathOf(key), "a number");
  }
  std::string text(std::string_view key, std::string_view def = "") const {
    const Json* v = get(key);
    if (!v) return std::string(def);
    if (!v->isString()) refuse(pathOf(key), "a text");
    return v->asString();
  }
  void hex(std::string_view key, size_t bytes) const {
    const Json* v = get(key);
    if (!v || !v->isString() || !isValidHexStr(v->asString(), bytes))
      refuse(pathOf(key), std::to_string(2 * bytes) + " hex digits");
  }
  // A member holding an object; absent is allowed unless required.
  std::optional<Section> object(std::string_view key, bool required) const {
    const Json* v = get(key);
    if (!v && !required) return std::nullopt;
    if (!v || !v->isObject()) refuse(pathOf(key), "an object");
    return Section(v, pathOf(key));
  }
  const JsonArray& array(std::string_view key) const {
    const Json* v = get(key);
    if (!v || !v->isArray()) refuse(pathOf(key), "an array");
    return v->elems();
  }

 private:
  const Json* obj_;
  std::string path_;
};

// Whether text is an http or https URL with a host, as uploads read it,
// whose host is a host name, an IPv4 address or a bracketed IPv6 address,
// whose port (if given) is from 1 to 65535, and whose every character is
// visible ASCII.
bool isUploadUrl(const std::string& text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
  ClientUrl url;
  try {
    url = parseClientUrl(text);
  } catch (const HttpClientError&) {
    return false;
  }
  boost::system::error_code ec;
  if (url.ipv6) {
    asio::ip::make_address_v6(url.host, ec);
    if (ec) return false;
  } else {
    asio::ip::make_address_v4(url.host, ec);
    if (ec && !isHostName(url.host)) return false;
  }
  if (url.port.empty() || url.port.size() > 5) return false;
  const int port = std::stoi(url.port);
  return port >= 1 && port <= 65535;
}

Section topSection(const Json& doc, const char* name) {
  const Json* v = doc.find(name);
  if (!v || !v->isObject()) refuse(name, "an object");
  return Section(v, name);
}

void checkRadio(const Section& radio) {
  if (!radio.boolean("enable")) return;
  const int64_t freq = radio.integer("freq", 0, kInt32Max);
  radio.number("rssi_offset");
  std::string type = radio.text("type");
  const std::optional<TuningRange> range = tuningRange(type);
  if (!range) refuse(radio.pathOf("type"), "\"SX1255\" or \"SX1257\"");
  // A centre the front end cannot tune stops the concentrator at its start.
  if (!range->contains(freq))
    refuse(radio.pathOf("freq"), "between " + std::to_string(range->lowHz) + " and " +
                                     std::to_string(range->highHz) + " (Hz) for an " + type);
  if (radio.boolean("tx_enable")) radio.integer("tx_notch_freq", 0, kInt32Max);
}

// The members of an IF channel that every kind of channel reads.
bool checkChannelBase(const Section& chan) {
  if (!chan.boolean("enable")) return false;
  chan.integer("radio", 0, 1);
  chan.integer("if", kInt32Min, kInt32Max);
  return true;
}

// What a front end passes to the concentrator around its centre, by the
// bandwidth of the channel taken from it (Hz, the whole width).
int64_t frontEndBandwidth(int64_t channelBandwidth) {
  if (channelBandwidth <= 125000) return 925000;
  if (channelBandwidth <= 250000) return 1000000;
  return 1100000;
}

// A channel of the given bandwidth must lie whole within what its front
// end passes: its IF offset, from the centre, at most half that less half
// its own width either way.
void checkIfOffset(const Section& chan, int64_t channelBandwidth) {
  const int64_t reach = frontEndBandwidth(channelBandwidth) / 2 - channelBandwidth / 2;
  chan.integer("if", -reach, reach);
}

// The LoRa bandwidths of the concentrator, in Hz.
constexpr std::array<int64_t, 3> kLoraBandwidths = {125000, 250000, 500000};
// The FSK filters of the concentrator (Hz); a width between two filters
// takes the wider one.
constexpr std::array<int64_t, 7> kFskFilters = {7800, 15600, 31200, 62500, 125000, 250000, 500000};
// The FSK bit rates the concentrator demodulates (bit/s).
constexpr int64_t kMinFskDatarate = 500;
constexpr int64_t kMaxFskDatarate = 250000;

void checkSx1301(const Json& doc) {
  Section s = topSection(doc, "SX1301_conf");
  s.boolean("lorawan_public");
  s.integer("clksrc", 0, 255);
  s.integer("BCM_PIN", 0, kMaxGpioPin);
  for (const char* key : {"radio_0", "radio_1"}) checkRadio(*s.object(key, true));
  for (int i = 0; i < 8; i++)
    if (auto c = s.object("chan_multiSF_" + std::to_string(i), false); c && checkChannelBase(*c))
      checkIfOffset(*c, 125000);
  if (auto c = s.object("chan_Lora_std", false); c && checkChannelBase(*c)) {
    const Json* v = c->get("bandwidth");
    if (!v || !v->isInt() || std::find(kLoraBandwidths.begin(), kLoraBandwidths.end(), v->asInt()) == kLoraBandwidths.end())
      refuse(c->pathOf("bandwidth"), "125000, 250000 or 500000 (Hz)");
    const int64_t bandwidth = v->asInt();
    c->required("spread_factor", 7, 12);
    checkIfOffset(*c, bandwidth);
  }
  if (auto c = s.object("chan_FSK", false); c && checkChannelBase(*c)) {
    // Without a width the narrowest filter is taken.
    const int64_t bandwidth = c->integer("bandwidth", 1, kFskFilters.back(), kFskFilters.front());
    c->required("datarate", kMinFskDatarate, kMaxFskDatarate);
    checkIfOffset(*c, *std::lower_bound(kFskFilters.begin(), kFskFilters.end(), bandwidth));
  }
  for (int i = 0; i < 16; i++) {
    if (auto lut = s.object("tx_lut_" + std::to_string(i), false)) {
      for (const char* gain : {"dig_gain", "pa_gain", "dac_gain", "mix_gain"}) lut->integer(gain, 0, 255);
      lut->integer("rf_power", -128, 127);
    }
  }
}

void checkGateway(const Json& doc) {
  Section g = topSection(doc, "gateway_conf");
  g.hex("gateway_ID", 8);
  const bool udp = !g.text("server_address").empty();
  // With UDP forwarding, one forward per port of the range.
  const int64_t lowest = udp ? 1 : 0;
  int64_t up = g.integer("serv_port_up", lowest, 65535);
  int64_t down = g.integer("serv_port_down", lowest, 65535);
  if (udp && (g.get("serv_port_up") == nullptr || g.get("serv_port_down") == nullptr))
    refuse(g.pathOf(g.get("serv_port_up") ? "serv_port_down" : "serv_port_up"), "an integer from 1 to 65535");
  if (udp && down > up) refuse(g.pathOf("serv_port_down"), "at most serv_port_up");
  if (udp && up - down >= kMaxUdpForwards)
    refuse(g.pathOf("serv_port_up"), "at most serv_port_down + " + std::to_string(kMaxUdpForwards - 1) +
                                          ": one forward per port, " + std::to_string(kMaxUdpForwards) +
                                          " at most");
  if (const std::string url = g.text("http_url"); !url.empty() && !isUploadUrl(url))
    refuse(g.pathOf("http_url"), "an http:// or https:// URL with a host, such as \"https://example.net/up\"");
  g.text("http_method");
  std::string listen = g.text("listen", "127.0.0.1");
  boost::system::error_code ec;
  asio::ip::make_address(listen, ec);
  if (ec && listen != "localhost") refuse(g.pathOf("listen"), "an IP address or \"localhost\"");
  g.integer("port", 1, 65535);
  if (g.get("web_hosts") != nullptr) {
    const JsonArray& names = g.array("web_hosts");
    if (names.size() > kMaxWebHosts)
      refuse(g.pathOf("web_hosts"), "an array of at most " + std::to_string(kMaxWebHosts) + " host names");
    for (size_t i = 0; i < names.size(); i++)
      if (!names[i].isString() || !isHostName(names[i].asString()))
        refuse(g.pathOf("web_hosts") + "[" + std::to_string(i) + "]", "a host name such as \"gw1.example.net\"");
  }
}

void checkLorawan(const Json& doc) {
  Section l = topSection(doc, "lorawan_conf");
  try {
    parseRegion(l.text("region"));
  } catch (const ValueError&) {
    refuse(l.pathOf("region"), "the name of a region");
  }
  struct Member {
    const char* key;
    size_t bytes;
  };
  auto checkDevices = [&](const char* list, std::initializer_list<Member> members) {
    const JsonArray& devices = l.array(list);
    for (size_t i = 0; i < devices.size(); i++) {
      std::string path = l.pathOf(list) + "[" + std::to_string(i) + "]";
      if (!devices[i].isObject()) refuse(path, "an object");
      Section device(&devices[i], path);
      for (const Member& m : members) device.hex(m.key, m.bytes);
    }
  };
  checkDevices("otaa", {{"appEui", 8}, {"devEui", 8}, {"appKey", 16}, {"netId", 3}, {"devAddr", 4}});
  checkDevices("abp", {{"devAddr", 4}, {"netId", 3}, {"appSKey", 16}, {"nwkSKey", 16}});
}

const Json* gatewayMember(const Json& doc, std::string_view key) {
  const Json* g = doc.find("gateway_conf");
  return g ? g->find(key) : nullptr;
}

bool changed(const Json& merged, const Json& current, std::string_view key) {
  const Json* a = gatewayMember(merged, key);
  const Json* b = gatewayMember(current, key);
  return (a == nullptr) != (b == nullptr) || (a && !(*a == *b));
}

// The addresses of name, or none when it does not resolve within the time
// limit. The wait goes on in the event loop.
template <class Protocol>
Future<std::vector<typename Protocol::endpoint>> resolveWithin(std::string name, std::string service) {
  using Endpoints = std::vector<typename Protocol::endpoint>;
  auto resolver = std::make_shared<typename Protocol::resolver>(EventLoop::current().io());
  Future<Endpoints> result;
  resolver->async_resolve(name, service, [result, resolver](const boost::system::error_code& ec, auto found) {
    if (result.finished()) return;
    Endpoints endpoints;
    if (!ec)
      for (const auto& entry : found) endpoints.push_back(entry.endpoint());
    result.complete(std::move(endpoints));
  });
  Future<void> timer = sleepAsync(kResolveLimitMs);
  timer.addCallback([result, resolver] {
    if (result.finished()) return;
    resolver->cancel();
    result.complete(Endpoints{});
  });
  return result;
}

// Why a listening socket could not be bound to endpoint now; none when it
// could. It is asked for with the reuse option the server uses, so that
// connections of an earlier run waiting to close do not count.
boost::system::error_code bindError(const tcp::endpoint& endpoint) {
  tcp::acceptor acceptor(EventLoop::current().io());
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) closeOnExec(acceptor.native_handle());
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  return ec;
}

// The addresses of the TCP sockets of this host listening on port, as the
// kernel lists them; none when the lists cannot be read.
std::vector<asio::ip::address> listenersOn(uint16_t port) {
  std::vector<asio::ip::address> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const size_t colon = local.find(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: listening
      if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port) continue;
      // Each 32-bit group is printed as the number the address bytes make
      // in this host's order.
      const std::string hex = local.substr(0, colon);
      if (hex.size() != 8 && hex.size() != 32) continue;
      std::array<uint32_t, 4> groups{};
      for (size_t i = 0; i < hex.size() / 8; i++)
        groups[i] = static_cast<uint32_t>(std::strtoul(hex.substr(8 * i, 8).c_str(), nullptr, 16));
      if (hex.size() == 8) {
        asio::ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), groups.data(), 4);
        out.emplace_back(asio::ip::address_v4(bytes));
      } else {
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), groups.data(), 16);
        out.emplace_back(asio::ip::address_v6(bytes));
      }
    }
  }
  return out;
}

// Whether a listener on a could keep a socket from being bound on b with
// the same port.
bool overlap(const asio::ip::address& a, const asio::ip::address& b) {
  return a == b || a.is_unspecified() || b.is_unspecified();
}

// Whether endpoint is taken by our own listener alone: the service moving
// from one of its addresses to one that overlaps it (127.0.0.1 to 0.0.0.0,
// say) with its port finds only itself in the way, and that listener is
// gone by the next start.
bool takenByOwnListenerOnly(const tcp::endpoint& endpoint, const std::optional<tcp::endpoint>& own) {
  if (!own || own->port() != endpoint.port() || !overlap(own->address(), endpoint.address())) return false;
  bool ownSeen = false;
  for (const asio::ip::address& listener : listenersOn(endpoint.port())) {
    if (listener == own->address()) {
      ownSeen = true;
    } else if (overlap(listener, endpoint.address())) {
      return false;
    }
  }
  return ownSeen;
}

Future<void> checkHost(Json merged, Json current, ServiceAddress own) {
  Section g(merged.find("gateway_conf"), "gateway_conf");
  const std::string listen = g.text("listen", "127.0.0.1");
  const bool portChanged = changed(merged, current, "port");
  if (changed(merged, current, "listen") || portChanged) {
    // The port the service will listen on at its next start.
    const int64_t port = g.integer("port", 1, 65535, 9992);
    Future<std::vector<tcp::endpoint>> resolving = resolveWithin<tcp>(listen, std::to_string(port));
    std::vector<tcp::endpoint> endpoints = co_await resolving;
    if (endpoints.empty()) refuse(g.pathOf("listen"), "an address of this host");
    // Resolved as the service resolved it when it started.
    std::optional<tcp::endpoint> ownEndpoint;
    if (own.port > 0) {
      Future<std::vector<tcp::endpoint>> resolvingOwn = resolveWithin<tcp>(own.address, std::to_string(own.port));
      std::vector<tcp::endpoint> found = co_await resolvingOwn;
      if (!found.empty()) ownEndpoint = found.front();
    }
    const tcp::endpoint& endpoint = endpoints.front();
    if (endpoint != ownEndpoint) {
      const boost::system::error_code ec = bindError(endpoint);
      if (ec == asio::error::address_in_use) {
        if (!takenByOwnListenerOnly(endpoint, ownEndpoint)) {
          if (portChanged) refuse(g.pathOf("port"), "a port that can be bound on " + listen);
          refuse(g.pathOf("listen"), "an address on which port " + std::to_string(port) + " is free");
        }
      } else if (ec) {
        refuse(g.pathOf("listen"), "an address of this host");
      }
    }
  }
  const std::string server = g.text("server_address");
  if (!server.empty() && changed(merged, current, "server_address")) {
    boost::system::error_code ec;
    asio::ip::make_address(server, ec);
    if (ec) {
      Future<std::vector<udp::endpoint>> resolving = resolveWithin<udp>(server, "");
      std::vector<udp::endpoint> endpoints = co_await resolving;
      if (endpoints.empty()) refuse(g.pathOf("server_address"), "an IP address or a host name that resolves");
    }
  }
}

}  // namespace

std::string configProblem(const Json& doc) {
  try {
    checkSx1301(doc);
    checkGateway(doc);
    checkLorawan(doc);
  } catch (const ForwarderConfigError& e) {
    return e.what();
  }
  return {};
}

Future<void> checkForwarderConfig(const Json& merged, const Json& current, ServiceAddress own) {
  std::string problem = configProblem(merged);
  if (!problem.empty()) return failedFuture(std::make_exception_ptr(ForwarderConfigError(problem)));
  return checkHost(merged, current, std::move(own));
}

}  // namespace velmarond
