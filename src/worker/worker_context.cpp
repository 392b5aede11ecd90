#include "worker/worker_context.hpp"

#include "log.hpp"
#include "lorawan/lorawan_utils.hpp"

namespace velmarond {

const char* toString(HttpMethod m) { return m == HttpMethod::PUT ? "PUT" : "POST"; }

WorkerContextRef newWorkerContext(std::shared_ptr<ThreadProxy> proxy, const Json& conf) {
  auto ctx = std::make_shared<WorkerContext>();
  ctx->proxy = std::move(proxy);
  ctx->sessionManager = newLoraWanSessionManager(conf.find("lorawan_conf"));
  ctx->dedup = newExpireHashSet(kDuplicateWindowNs);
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
    logLine(std::string("forward to ") + toString(f.meth) + " " + url + " id=" + idHex);
  }
  ctx.forwards = std::move(forwards);
}

std::optional<LoraWanPacket> WorkerContext::accept(const JoinRequest& jr) {
  std::optional<LoraWanPacket> joinAccept = sessionManager->accept(jr);
  if (!joinAccept || !keeper) return joinAccept;
  for (const OtaaDevice& dev : sessionManager->otaa) {
    if (dev.appEui != jr.appEui || dev.devEui != jr.devEui) continue;
    // The device is answered either way: a session that could not be
    // stored still serves until the process ends.
    try {
      keeper->joined(getSession(dev.devAddr), {jr.appEui, jr.devEui, jr.devNonce});
    } catch (const CatchableError& e) {
      logLine("cannot store the session of devAddr=" + toHex(dev.devAddr) + ": " + e.what());
    }
    break;
  }
  return joinAccept;
}

Future<void> send(WorkerContextRef ctx, LoraWanPacket pkt) { return ctx->proxy->send("lora", "send", toJson(pkt)); }

namespace {

Bytes parseHexPayload(const std::string& text) {
  if (text.size() % 2 != 0) throw ValueError("Incorrect hex string len");
  Bytes out(text.size() / 2);
  parseHexInto(text, out.data(), out.size());
  return out;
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

}  // namespace

Future<void> send(WorkerContextRef ctx, DownlinkRequest req) {
  const Json& j = req.json;
  const DevAddr devAddr = parseHexByteArray<4>(getStr(j.find("devAddr")));
  LoraWanSessionRef session = ctx->getSession(devAddr);
  if (!session) co_return;
  const Bytes payload = parseHexPayload(getStr(j.find("payload")));
  const int64_t freq = getBiggestInt(j.find("freq"), 923200000);
  const bool invert = getBool(j.find("invert"), true);
  const int64_t power = getBiggestInt(j.find("power"), 14);
  if (power < -128 || power > 127) throw RangeError("power out of range: " + std::to_string(power));
  const int64_t sf = getBiggestInt(j.find("sf"), 10);
  const int64_t cr = getBiggestInt(j.find("cr"), 5);

  LoraWanPacket pkt;
  pkt.power = static_cast<int8_t>(power);
  pkt.freq = static_cast<uint32_t>(freq);
  pkt.setMode(PM_LORA);
  pkt.lora().invert = invert;
  pkt.lora().bw = BW_125;
  pkt.lora().sf = sfOf(sf);
  pkt.lora().cr = crOf(cr);
  if (ctx->keeper) ctx->keeper->reserveDownlink(session);
  MacPayload frame = initMacPayload(*session, MType::UNCONFIRMED_DATA_DOWN, 165, payload);
  pkt.payload = serialize(frame, *session);
  Future<void> handOver = send(ctx, std::move(pkt));
  co_await handOver;
  incFCntDn(*session);
}

}  // namespace velmarond
