// The state of the "worker" thread: its proxy, the LoRaWAN sessions, the
// upstream forwards and the duplicate filter, with the operations the packet
// pipeline and the thread's actions use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "async/event_loop.hpp"
#include "json/json.hpp"
#include "log.hpp"
#include "lorawan/lorawan_region.hpp"
#include "lorawan/lorawan_session_manager.hpp"
#include "threadproxy.hpp"
#include "utils/expire_hash_set.hpp"
#include "worker/downlink_limits.hpp"
#include "worker/forward_names.hpp"
#include "worker/session_keeper.hpp"

namespace velmarond {

enum class ForwardProto : uint8_t { UDP = 0, HTTP = 1 };
enum class HttpMethod : uint8_t { POST, PUT };

const char* toString(HttpMethod m);

// Time limit of one HTTP upload.
inline constexpr int64_t kUploadTimeoutMs = 5000;

// One upstream target: a UDP server (address, port) or an HTTP URL.
struct ForwardConf {
  Eui id{};
  ForwardProto proto = ForwardProto::UDP;
  std::string address;  // UDP
  uint16_t port = 0;    // UDP
  HttpMethod meth = HttpMethod::POST;  // HTTP
  std::string url;                     // HTTP
  int64_t uploadTimeoutMs = kUploadTimeoutMs;  // HTTP
};

// What a forward's failure lines are kept under: "UDP <address>:<port>" or
// "<method> <url>".
std::string failureLogKey(const ForwardConf& f);

// The "sendpkt" payload: "devAddr", "payload", "freq", "invert", "power",
// "sf", "cr", each with its default.
struct DownlinkRequest {
  Json json;
};

// How long a payload counts as a duplicate: 180 s.
inline constexpr int64_t kDuplicateWindowNs = 180'000'000'000;
// The memory the duplicate filter's payloads may take: three minutes of 200
// packets a second of up to 100 bytes. Beyond that a payload is remembered
// for less than the window.
inline constexpr size_t kDuplicateFilterBytes = 16 << 20;

class WorkerContext {
 public:
  std::shared_ptr<ThreadProxy> proxy;
  LoraWanSessionManagerRef sessionManager;
  std::vector<ForwardConf> forwards;
  ExpireHashSetRef dedup;
  // The UDP forwards' server names and their addresses.
  ForwardNames names;
  // What a downlink may use, from the configuration's radio section.
  TxLimits txLimits;
  // The failure lines of each forward ("UDP <address>:<port>", "<method>
  // <url>"), condensed so that a server failing every packet cannot fill
  // the log. Those of forwards no longer configured stay until their last
  // upload has ended and their count is written.
  std::unordered_map<std::string, std::shared_ptr<LogThrottle>> failureLogs;
  // The clock of those lines' windows (milliseconds, monotonic).
  LogThrottle::Clock logClock = steadyMs;
  // Keeps the sessions across restarts; none: nothing is kept.
  SessionKeeperRef keeper;
  // The counters were saved for a stop asked for while packets waited.
  bool savedForStop = false;
  // The clock of the pipeline's waits (the join accepts' delays): the
  // event loop's, unless a test puts one of its own here.
  std::function<Future<void>(int64_t ms)> sleep = sleepAsync;

  bool contains(std::span<const uint8_t> payload) { return dedup->contains(payload); }
  void incl(std::span<const uint8_t> payload) { dedup->incl(payload); }
  LoraWanSessionRef getSession(const DevAddr& devAddr) const { return sessionManager->getSession(devAddr); }
  // The session manager's answer; the session of an accepted join is
  // stored with its DevNonce before the answer goes out.
  JoinAnswer accept(const JoinRequest& jr);
};
using WorkerContextRef = std::shared_ptr<WorkerContext>;

// The sessions from the document's "lorawan_conf" (LoraWanSessionManagerError),
// the transmit limits of its "SX1301_conf", a duplicate filter of 180 s and
// no forwards yet.
WorkerContextRef newWorkerContext(std::shared_ptr<ThreadProxy> proxy, const Json& conf);

// Rebuilds the forward list from "gateway_conf": UDP forwards for the ports
// serv_port_down..serv_port_up, then the HTTP forward; one log line each. A
// gateway_ID that is not 16 hex digits fails and keeps the old list. Takes
// the transmit limits of "SX1301_conf". The counts of failure lines held
// back so far are written, and the look-ups of new server names started.
void reload(WorkerContext& ctx, const Json& conf);

// Writes the counts of the forwards' failure lines held back: every count
// (all), or those whose window is over; forgets the lines of forwards no
// longer configured once nothing else holds them.
void flushFailureCounts(WorkerContext& ctx, bool all);
// How often the worker looks for failure counts whose window is over, so
// that a count is written within about a minute of the failures it counts,
// whether more follow or not.
inline constexpr int64_t kFailureCountSweepMs = 1000;

// Hands the packet to the "lora" thread as the one-way message "send".
Future<void> send(WorkerContextRef ctx, LoraWanPacket pkt);

// The largest frame the radio carries.
inline constexpr size_t kMaxFrameSize = 255;

// Builds one downlink (FPort 165) for the session of "devAddr" and asks
// "lora" to queue it. A request that cannot be carried out fails before
// anything is sent: no session for the DevAddr, a frame above 255 bytes, a
// member of the wrong JSON kind, a "freq" outside 0..4294967295 or a "power"
// outside -128..127, and (DownlinkRefusedError) a frequency or power beyond
// ctx's transmit limits. Every message is one sentence an operator can read.
// The frame's counter is taken before the first wait, so concurrent
// downlinks never share one; it is given back only when the radio refuses
// the frame and no later downlink has taken the next one.
Future<void> send(WorkerContextRef ctx, DownlinkRequest req);

}  // namespace velmarond
