#include "worker/forward.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <random>
#include <type_traits>
#include <utility>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/udp.hpp>

#include "log.hpp"
#include "utils/buffer.hpp"
#include "worker/rx_packet.hpp"

namespace velmarond {

namespace {

constexpr int64_t kDatagramBufferSize = 4550;

const char* bandwidthText(uint8_t code) {
  switch (code) {
    case 0x01: return "500";
    case 0x02: return "250";
    case 0x03: return "125";
    default: return "?";
  }
}

const char* coderateText(uint8_t code) {
  switch (code) {
    case 0: return "OFF";
    case 1: return "4/5";
    case 2: return "4/6";
    case 3: return "4/7";
    case 4: return "4/8";
    default: return "?";
  }
}

const char* statText(uint8_t status) {
  switch (status) {
    case STAT_CRC_OK: return "1";
    case STAT_CRC_BAD: return "-1";
    default: return "0";  // no CRC, or a status the library does not define
  }
}

uint16_t randomToken() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<uint16_t>(gen() & 0xFFFF);
}

}  // namespace

std::string udpEncode(const Eui& gatewayId, const DriverRxPacket& rec, uint16_t token) {
  if (rec.modulation != MOD_LORA && rec.modulation != MOD_FSK)
    throw ValueError("Unknown modulation " + std::to_string(rec.modulation));
  if (rec.size > sizeof rec.payload) throw RangeError("Payload size " + std::to_string(rec.size) + " exceeds 256");

  auto buf = newWriteBuffer(kDatagramBufferSize);
  buf->write(0, uint8_t{0x02});
  buf->writeLittle(1, token);
  buf->write(3, uint8_t{0x00});
  buf->write(4, gatewayId);

  int64_t pos = 12;
  auto put = [&](std::string_view text) {
    buf->write(pos, text);
    pos += static_cast<int64_t>(text.size());
  };
  // Numbers as printf would write them ("%u", "%d", "%.6f"), without its
  // cost: an integer, or a float with a fixed number of decimals.
  char num[64];
  auto putNumber = [&](auto value, int decimals = -1) {
    std::to_chars_result r;
    if constexpr (std::is_floating_point_v<decltype(value)>)
      r = std::to_chars(num, num + sizeof num, value, std::chars_format::fixed, decimals);
    else
      r = std::to_chars(num, num + sizeof num, value);
    put(std::string_view(num, static_cast<size_t>(r.ptr - num)));
  };

  put(R"({"rxpk":[{"tmst":)");
  putNumber(unsigned{rec.count_us});
  put(R"(,"chan":)");
  putNumber(unsigned{rec.if_chain});
  put(R"(,"rfch":)");
  putNumber(unsigned{rec.rf_chain});
  put(R"(,"freq":)");
  putNumber(static_cast<double>(rec.freq_hz) / 1e6, 6);
  put(R"(,"stat":)");
  put(statText(rec.status));
  if (rec.modulation == MOD_LORA) {
    put(R"(,"modu":"LORA","datr":"SF)");
    int f = sf(rec.datarate);
    if (f >= 7)
      putNumber(f);
    else
      put("?");
    put("BW");
    put(bandwidthText(rec.bandwidth));
    put(R"(","codr":")");
    put(coderateText(rec.coderate));
    put(R"(","lsnr":)");
    putNumber(static_cast<double>(rec.snr), 1);
  } else {
    put(R"(,"modu":"FSK","datr":)");
    putNumber(unsigned{rec.datarate});
  }
  put(R"(,"rssi":)");
  putNumber(std::lround(rec.rssi));
  put(R"(,"size":)");
  putNumber(unsigned{rec.size});
  put(R"(,"data":")");
  put(base64({rec.payload, rec.size}));
  put(R"("}]})");
  return buf->range(0, pos - 1)->toString();
}

std::string udpEncode(const Eui& gatewayId, const DriverRxPacket& rec) {
  return udpEncode(gatewayId, rec, randomToken());
}

Json packetReport(int64_t nanos, const Json& msg, const DriverRxPacket& rec, const Json& content) {
  // A record as the radio thread made it gives its members without making
  // the whole object.
  const auto* made = dynamic_cast<const RxRecordMaker*>(msg.objectMaker());
  auto member = [&](const char* key) { return made ? made->member(key) : msg.at(key); };
  Json report = Json::object({{"timestamp", formatTimestamp(nanos, 3)}});
  for (const char* key : {"bandwidth", "datarate", "coderate"}) report.set(key, member(key));
  report.set("freq", member("freq_hz"));
  for (const char* key : {"modulation", "rssi", "size", "snr_min", "snr", "snr_max", "status"})
    report.set(key, member(key));
  report.set("payload", toHex({rec.payload, std::min<size_t>(rec.size, sizeof rec.payload)}));
  report.set("content", content);
  return report;
}

namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// A name that does not resolve fails every packet alike: one line now and
// then tells the operator as much as one per packet would.
class ResolveFailure : public IOError {
 public:
  using IOError::IOError;
};

std::string udpTarget(const ForwardConf& f) { return f.address + ":" + std::to_string(f.port); }

// An address literal (IPv4 or IPv6) is used as it is; a name is resolved for
// every datagram, so a changed record takes effect at once.
Future<udp::endpoint> udpEndpoint(ForwardConf f) {
  boost::system::error_code ec;
  const asio::ip::address literal = asio::ip::make_address(f.address, ec);
  if (!ec) co_return udp::endpoint(literal, f.port);
  udp::resolver resolver(EventLoop::current().io());
  auto resolving = resolver.async_resolve(f.address, std::to_string(f.port), useFuture);
  udp::resolver::results_type results;
  try {
    results = co_await resolving;
  } catch (const std::exception& e) {
    throw ResolveFailure(e.what());
  }
  if (results.empty()) throw ResolveFailure("Host not found");
  co_return results.begin()->endpoint();
}

// Each datagram goes out on a socket of its own, opened non-blocking and
// close-on-exec in one call. A socket buffer with room (nearly always) takes
// the datagram at once, so the packet's task finishes within its turn and the
// loop never watches the socket; only a full buffer makes the task wait.
Future<void> sendDatagram(ForwardConf f, std::string datagram, int64_t stamp) {
  logLine(formatTimestamp(stamp, 9) + " UDP to " + udpTarget(f) + " id=" + toHex(f.id));
  Future<udp::endpoint> resolved = udpEndpoint(f);
  const udp::endpoint target = co_await resolved;
  struct OwnedFd {
    int fd;
    ~OwnedFd() {
      if (fd >= 0) ::close(fd);
    }
  } sock{::socket(target.protocol().family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  auto systemError = [](int err) { return AsioError(boost::system::error_code(err, boost::system::system_category())); };
  if (sock.fd < 0) throw systemError(errno);
  if (::sendto(sock.fd, datagram.data(), datagram.size(), 0, target.data(), target.size()) >= 0) co_return;
  if (errno != EAGAIN && errno != EWOULDBLOCK) throw systemError(errno);
  udp::socket waiting(EventLoop::current().io(), target.protocol(), std::exchange(sock.fd, -1));
  auto sending = waiting.async_send_to(asio::buffer(datagram), target, useFuture);
  co_await sending;
}

// The failure lines of one HTTP forward, made at its first upload; those of
// forwards no longer configured go then, so the table stays as small as the
// forward list.
std::shared_ptr<LogThrottle> uploadFailureLog(WorkerContext& ctx, const ForwardConf& f) {
  const std::string method = toString(f.meth);
  const std::string key = method + " " + f.url;
  auto& logs = ctx.uploadFailureLogs;
  if (auto it = logs.find(key); it != logs.end()) return it->second;
  std::erase_if(logs, [&ctx](const auto& entry) {
    return std::none_of(ctx.forwards.begin(), ctx.forwards.end(), [&entry](const ForwardConf& g) {
      return g.proto == ForwardProto::HTTP && toString(g.meth) + (" " + g.url) == entry.first;
    });
  });
  auto log = std::make_shared<LogThrottle>(method + " to " + f.url + " failed");
  logs.emplace(key, log);
  return log;
}

// One upload, to its end: any answer but a 2xx one is a failure, logged with
// its reason; nothing of it reaches the packet's road.
Future<void> upload(std::shared_ptr<HttpClientPool> pool, std::string method, std::string url, std::string body,
                    int64_t timeoutMs, std::shared_ptr<LogThrottle> failures) {
  std::string reason;
  try {
    Future<HttpResponse> uploading = request(pool, url, method, std::move(body),
                                             {{"Connection", "close"}, {"User-Agent", "velmarond"}}, timeoutMs);
    const HttpResponse res = co_await uploading;
    if (res.status >= 200 && res.status < 300) co_return;
    reason = "HTTP status " + std::to_string(res.status);
  } catch (const CatchableError& e) {
    reason = e.what();
  } catch (...) {
    reason = describeError(std::current_exception());
  }
  failures->log(method + " to " + url + " failed: " + reason);
}

void startUpload(WorkerContext& ctx, const std::shared_ptr<HttpClientPool>& pool, const ForwardConf& f,
                 const Json& report, int64_t stamp) {
  const std::string method = toString(f.meth);
  logLine(formatTimestamp(stamp, 9) + " " + method + " to " + f.url);
  // Not awaited: the upload's future finishes with it, failures included.
  upload(pool, method, f.url, report.toCompact(), f.uploadTimeoutMs, uploadFailureLog(ctx, f));
}

void logUdpFailure(WorkerContext& ctx, const ForwardConf& f, int64_t stamp, const std::string& reason,
                   bool resolving) {
  const std::string target = udpTarget(f);
  if (resolving) {
    const int64_t now = steadyMs();
    auto [it, first] = ctx.resolveFailureLoggedAt.try_emplace(target, now);
    if (!first) {
      if (now - it->second < kResolveFailureLogIntervalMs) return;
      it->second = now;
    }
  }
  logLine(formatTimestamp(stamp, 9) + " UDP to " + target + " failed: " + reason);
}

}  // namespace

Future<void> forwardPacket(WorkerContextRef ctx, std::shared_ptr<HttpClientPool> pool,
                           std::vector<ForwardConf> forwards, DriverRxPacket rec, const Json& report, int64_t stamp) {
  for (const ForwardConf& f : forwards) {
    if (f.proto == ForwardProto::HTTP) {
      startUpload(*ctx, pool, f, report, stamp);
      continue;
    }
    std::string reason;
    bool resolving = false;
    try {
      Future<void> sending = sendDatagram(f, udpEncode(f.id, rec), stamp);
      co_await sending;
      continue;
    } catch (const ResolveFailure& e) {
      reason = e.what();
      resolving = true;
    } catch (const std::exception& e) {
      reason = e.what();
    }
    logUdpFailure(*ctx, f, stamp, reason, resolving);
  }
}

}  // namespace velmarond
