#include "worker/worker_context.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "log.hpp"
#include "lorawan/lorawan_utils.hpp"
#include "utils/http_client_pool.hpp"

namespace velmarond {

const char* toString(HttpMethod m) { return m == HttpMethod::PUT ? "PUT" : "POST"; }

std::string failureLogKey(const ForwardConf& f) {
  if (f.proto == ForwardProto::UDP) return "UDP " + f.address + ":" + std::to_string(f.port);
  return toString(f.meth) + (" " + f.url);
}

void flushFailureCounts(WorkerContext& ctx, bool all) {
  std::unordered_set<std::string> configured;
  for (const ForwardConf& f : ctx.forwards) configured.insert(failureLogKey(f));
  std::erase_if(ctx.failureLogs, [&](const auto& entry) {
    const auto& [key, log] = entry;
    const bool retired = !configured.contains(key) && log.use_count() == 1;
    if (all || retired)
      log->flush();
    else
      log->flushIfDue();
    return retired;
  });
}

WorkerContextRef newWorkerContext(std::shared_ptr<ThreadProxy> proxy, const Json& conf) {
  auto ctx = std::make_shared<WorkerContext>();
  ctx->proxy = std::move(proxy);
  ctx->sessionManager = newLoraWanSessionManager(conf.find("lorawan_conf"));
  ctx->dedup = newExpireHashSet(kDuplicateWindowNs, kDuplicateFilterBytes);
  ctx->txLimits = txLimitsOf(conf, ctx->sessionManager->region);
  return ctx;
}

void reload(WorkerContext& ctx, const Json& conf) {
  const Json* gw = conf.find("gateway_conf");
  auto member = [gw](const char* key) { return gw ? gw->find(key) : nullptr; };
  const Eui id = parseHexByteArray<8>(getStr(member("gateway_ID")));
  const std::string idHex = toHex(id);

  std::vector<ForwardConf> forwards;
  const std::string address = getStr(member("server_address"));
  if (!address.empty()) {
    const int64_t down = getBiggestInt(member("serv_port_down"));
    int64_t up = getBiggestInt(member("serv_port_up"));
    // One forward per port of the range; a range wider than the 65536 ports
    // there are would only repeat them, and an unbounded one would never end.
    constexpr int64_t kPorts = 65536;
    if (up >= down && up - down >= kPorts) up = down + kPorts - 1;
    for (int64_t p = down; p <= up; ++p) {
      ForwardConf f;
      f.id = id;
      f.proto = ForwardProto::UDP;
      f.address = address;
      f.port = static_cast<uint16_t>(p);
      forwards.push_back(f);
      logLine("forward to udp://" + address + ":" + std::to_string(p) + " id=" + idHex);
    }
  }
  const std::string url = getStr(member("http_url"));
  if (!url.empty()) {
    ForwardConf f;
    f.id = id;
    f.proto = ForwardProto::HTTP;
    f.meth = getStr(member("http_method"), "POST") == "PUT" ? HttpMethod::PUT : HttpMethod::POST;
    f.url = url;
    forwards.push_back(f);
    logLine(std::string("forward to ") + toString(f.meth) + " " + urlForLog(url) + " id=" + idHex);
  }
  // A change of the forwards ends the windows of their failure lines.
  ctx.forwards = std::move(forwards);
  flushFailureCounts(ctx, true);
  // A server name is looked up now, ahead of the first packet for it.
  std::unordered_set<std::string> names;
  boost::system::error_code notLiteral;
  boost::asio::ip::make_address(address, notLiteral);
  if (notLiteral && std::any_of(ctx.forwards.begin(), ctx.forwards.end(),
                                [](const ForwardConf& f) { return f.proto == ForwardProto::UDP; }))
    names.insert(address);
  ctx.names.keepOnly(names);
  ctx.txLimits = txLimitsOf(conf, ctx.sessionManager->region);
}

JoinAnswer WorkerContext::accept(const JoinRequest& jr) {
  const OtaaDevice* device = nullptr;
  for (const OtaaDevice& dev : sessionManager->otaa) {
    if (dev.appEui == jr.appEui && dev.devEui == jr.devEui) {
      device = &dev;
      break;
    }
  }
  const LoraWanSessionRef previous = device ? getSession(device->devAddr) : nullptr;
  JoinAnswer answer = sessionManager->accept(jr);
  if (answer.outcome != JoinOutcome::ACCEPTED || !keeper) return answer;
  try {
    keeper->joined(getSession(device->devAddr), {jr.appEui, jr.devEui, jr.devNonce});
  } catch (const CatchableError& e) {
    // An answer whose session a restart would forget lets the request be
    // replayed then, and a replay would replace the device's session: the
    // device keeps the session it had and asks again. The DevNonce stays
    // used, and the keeper stores it once it can.
    if (previous)
      sessionManager->sessions[device->devAddr] = previous;
    else
      sessionManager->delSession(device->devAddr);
    return {JoinOutcome::NOT_STORED, std::nullopt, e.what()};
  }
  return answer;
}

Future<void> send(WorkerContextRef ctx, LoraWanPacket pkt) { return ctx->proxy->send("lora", "send", toJson(pkt)); }

namespace {

Bytes parseHexPayload(const std::string& text) {
  if (text.size() % 2 != 0) throw ValueError("Incorrect hex string len");
  Bytes out(text.size() / 2);
  parseHexInto(text, out.data(), out.size());
  return out;
}

// An integer member within [lo, hi]; def when missing or null.
int64_t intMember(const Json& j, const char* key, int64_t def, int64_t lo, int64_t hi) {
  const Json* v = j.find(key);
  if (v == nullptr || v->isNull()) return def;
  if (!v->isInt()) throw ValueError(std::string(key) + " must be an integer");
  const int64_t n = v->asInt();
  if (n < lo || n > hi) throw RangeError(std::string(key) + " out of range: " + std::to_string(n));
  return n;
}

bool boolMember(const Json& j, const char* key, bool def) {
  const Json* v = j.find(key);
  if (v == nullptr || v->isNull()) return def;
  if (!v->isBool()) throw ValueError(std::string(key) + " must be true or false");
  return v->asBool();
}

SpreadingFactor sfOf(int64_t v) {
  if (v <= 7) return SF_7;
  if (v >= 12) return SF_12;
  return static_cast<SpreadingFactor>(SF_7 + (v - 7));
}

CodingRate crOf(int64_t v) {
  if (v <= 5) return CR_4_5;
  if (v == 6) return CR_4_6;
  if (v == 7) return CR_4_7;
  return CR_4_8;
}

constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

// MHDR, FHDR without options, FPort and MIC around the payload.
constexpr size_t kDownlinkOverhead = 1 + 7 + 1 + 4;

}  // namespace

Future<void> send(WorkerContextRef ctx, DownlinkRequest req) {
  const Json& j = req.json;
  const DevAddr devAddr = parseHexByteArray<4>(getStr(j.find("devAddr")));
  LoraWanSessionRef session = ctx->getSession(devAddr);
  if (!session) throw DownlinkRefusedError("No session for DevAddr " + toHex(devAddr));
  const Bytes payload = parseHexPayload(getStr(j.find("payload")));
  if (payload.size() + kDownlinkOverhead > kMaxFrameSize)
    throw RangeError("Frame of " + std::to_string(payload.size() + kDownlinkOverhead) + " bytes exceeds " +
                     std::to_string(kMaxFrameSize));
  LoraWanPacket pkt;
  pkt.freq = static_cast<uint32_t>(intMember(j, "freq", 923200000, 0, 0xFFFFFFFFll));
  const bool invert = boolMember(j, "invert", true);
  pkt.power = static_cast<int8_t>(intMember(j, "power", 14, -128, 127));
  if (std::string why = downlinkRefusal(ctx->txLimits, pkt.freq, pkt.power); !why.empty())
    throw DownlinkRefusedError(why);
  const int64_t sf = intMember(j, "sf", 10, kInt64Min, kInt64Max);
  const int64_t cr = intMember(j, "cr", 5, kInt64Min, kInt64Max);
  pkt.setMode(PM_LORA);
  pkt.lora().invert = invert;
  pkt.lora().bw = BW_125;
  pkt.lora().sf = sfOf(sf);
  pkt.lora().cr = crOf(cr);

  // Stored as reserved before it is used, so that no restart uses it again.
  if (ctx->keeper) ctx->keeper->reserveDownlink(session);
  // Taken before anything is awaited: a downlink served meanwhile gets the
  // next counter, never this one.
  const uint32_t fCnt = incFCntDn(*session);
  MacPayload frame = initMacPayload(*session, MType::UNCONFIRMED_DATA_DOWN, fCnt, 165, payload);
  pkt.payload = serialize(frame, *session);
  Future<Json> queued = ctx->proxy->ask("lora", "send", toJson(pkt));
  try {
    co_await queued;
  } catch (...) {
    // Nothing went on air: the counter may be used again, unless a later
    // downlink has already taken the next one.
    if (session->fCntDn == fCnt + 1) session->fCntDn = fCnt;
    throw;
  }
}

}  // namespace velmarond
