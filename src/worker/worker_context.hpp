// The state of the "worker" thread: its proxy, the LoRaWAN sessions, the
// upstream forwards and the duplicate filter, with the operations the packet
// pipeline and the thread's actions use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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

// The "sendpkt" payload: "devAddr", "payload", "freq", "invert", "power",
// "sf", "cr", each with its default.
struct DownlinkRequest {
  Json json;
};

// How long a payload counts as a duplicate: 180 s.
inline constexpr int64_t kDuplicateWindowNs = 180'000'000'000;

class WorkerContext {
 public:
  std::shared_ptr<ThreadProxy> proxy;
  LoraWanSessionManagerRef sessionManager;
  std::vector<ForwardConf> forwards;
  ExpireHashSetRef dedup;
  // When each UDP forward ("address:port") last logged that its server name
  // does not resolve (steadyMs); emptied by every reload.
  std::unordered_map<std::string, int64_t> resolveFailureLoggedAt;
  // What a downlink may use, from the configuration's radio section.
  TxLimits txLimits;
  // The failure lines of each HTTP forward ("<method> <url>"), condensed so
  // that a server failing every upload cannot fill the log; only the
  // configured forwards' are kept.
  std::unordered_map<std::string, std::shared_ptr<LogThrottle>> uploadFailureLogs;
  // Keeps the sessions across restarts; none: nothing is kept.
  SessionKeeperRef keeper;
  // The counters were saved for a stop asked for while packets waited.
  bool savedForStop = false;
  // The clock of the pipeline's waits (the join accepts' delays): the
  // event loop's, unless a test puts one of its own here.
  std::function<Future<void>(int64_t ms)> sleep = sleepAsync;

  bool contains(uint32_t hash) { return dedup->contains(hash); }
  void incl(uint32_t hash) { dedup->incl(hash); }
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
// the transmit limits of "SX1301_conf".
void reload(WorkerContext& ctx, const Json& conf);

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
