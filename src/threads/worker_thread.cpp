#include "threads/worker_thread.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <random>

#include <boost/asio/ip/udp.hpp>

#include "log.hpp"
#include "lorawan/lorawan_session.hpp"
#include "utils/buffer.hpp"
#include "worker/format/door_sense.hpp"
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
  char num[64];
  auto putNumber = [&](const char* fmt, auto value) {
    int n = std::snprintf(num, sizeof num, fmt, value);
    put(std::string_view(num, static_cast<size_t>(n)));
  };

  put(R"({"rxpk":[{"tmst":)");
  putNumber("%u", unsigned{rec.count_us});
  put(R"(,"chan":)");
  putNumber("%u", unsigned{rec.if_chain});
  put(R"(,"rfch":)");
  putNumber("%u", unsigned{rec.rf_chain});
  put(R"(,"freq":)");
  putNumber("%.6f", static_cast<double>(rec.freq_hz) / 1e6);
  put(R"(,"stat":)");
  put(statText(rec.status));
  if (rec.modulation == MOD_LORA) {
    put(R"(,"modu":"LORA","datr":"SF)");
    int f = sf(rec.datarate);
    if (f >= 7)
      putNumber("%d", f);
    else
      put("?");
    put("BW");
    put(bandwidthText(rec.bandwidth));
    put(R"(","codr":")");
    put(coderateText(rec.coderate));
    put(R"(","lsnr":)");
    putNumber("%.1f", static_cast<double>(rec.snr));
  } else {
    put(R"(,"modu":"FSK","datr":)");
    putNumber("%u", unsigned{rec.datarate});
  }
  put(R"(,"rssi":)");
  putNumber("%ld", std::lround(rec.rssi));
  put(R"(,"size":)");
  putNumber("%u", unsigned{rec.size});
  put(R"(,"data":")");
  put(base64({rec.payload, rec.size}));
  put(R"("}]})");
  return buf->range(0, pos - 1)->toString();
}

std::string udpEncode(const Eui& gatewayId, const DriverRxPacket& rec) {
  return udpEncode(gatewayId, rec, randomToken());
}

Json packetReport(int64_t nanos, const Json& msg, const DriverRxPacket& rec, const Json& content) {
  Json report = Json::object({{"timestamp", formatTimestamp(nanos, 3)}});
  for (const char* key : {"bandwidth", "datarate", "coderate"}) report.set(key, msg.at(key));
  report.set("freq", msg.at("freq_hz"));
  for (const char* key : {"modulation", "rssi", "size", "snr_min", "snr", "snr_max", "status"})
    report.set(key, msg.at(key));
  report.set("payload", toHex({rec.payload, std::min<size_t>(rec.size, sizeof rec.payload)}));
  report.set("content", content);
  return report;
}

// ---------------------------------------------------------------------------
// The per-packet pipeline

namespace {

std::string dataRateText(uint32_t datarate) {
  int f = sf(datarate);
  if (f >= 7) return std::to_string(f);
  if (f == -1) return "undefined";
  if (f == -2) return "MULTI";
  return "FSK" + std::to_string(datarate);
}

const char* kindWord(RxPacketKind k) {
  switch (k) {
    case RxPacketKind::RX_INVALID_CRC: return " invalid CRC";
    case RxPacketKind::RX_DUPLICATED: return " duplicated";
    case RxPacketKind::RX_INVALID_HEADER: return " invalid message header";
    case RxPacketKind::RX_PROPRIETARY: return " Proprietary";
    case RxPacketKind::RX_REJOIN_REQUEST: return " Rejoin Request";
    case RxPacketKind::RX_INVALID_JOIN_REQUEST: return " invalid Join Request";
    case RxPacketKind::RX_JOIN_ACCEPT: return " Join Accept";
    case RxPacketKind::RX_INVALID_MAC_PAYLOAD: return " invalid MacPayload";
    case RxPacketKind::RX_NO_SESSION: return " no session";
    case RxPacketKind::RX_INVALID_MIC: return " invalid MIC";
    default: return "";
  }
}

}  // namespace

Future<Json> processRxPacket(WorkerContextRef ctx, RxPacket pkt) {
  auto head = [&pkt] { return logTime() + " recv " + toHex(pkt.payload); };
  const RxPacketKind kind = pkt.kind();
  if (kind == RxPacketKind::RX_INVALID_CRC) {
    logLine(head() + kindWord(kind));
    co_return Json::object();
  }

  const int spreading = sf(pkt);
  if (auto door = parseDoorSense(spreading, pkt.payload)) {
    logLine(head() + " door sense freq=" + std::to_string(pkt.freq_hz) + " sf=" + std::to_string(spreading) +
            " deviceId=" + std::to_string(door->deviceId) + " state=" + std::to_string(door->state) +
            " vcc=" + floatText(door->vcc) + " version=" + std::to_string(door->version));
    Json content = toJson(*door);
    content.set("deviceType", "door_sense");
    co_return content;
  }

  if (kind == RxPacketKind::RX_JOIN_REQUEST) {
    const JoinRequest& jr = pkt.joinRequest();
    std::optional<LoraWanPacket> joinAccept = ctx->accept(jr);
    if (!joinAccept) {
      logLine(head() + " " + toString(jr) + " no OTAA record");
      co_return Json::object();
    }
    logLine(head() + " " + toString(jr) + " accept OTAA");
    co_await sleepAsync(5000);
    Future<void> first = send(ctx, *joinAccept);
    co_await first;
    co_await sleepAsync(6000);
    Future<void> second = send(ctx, *joinAccept);
    co_await second;
    co_return Json::object();
  }

  if (kind != RxPacketKind::RX_MAC_PAYLOAD) {
    logLine(head() + kindWord(kind));
    co_return Json::object();
  }

  const MacPayload& mp = pkt.macPayload();
  if (mType(mp) != MType::UNCONFIRMED_DATA_UP) {
    logLine(head() + toString(mp));
    co_return Json::object();
  }
  LoraWanSessionRef session = ctx->getSession(pkt.devAddr());
  if (session) {
    syncFCnt(*session, mp);
    if (ctx->keeper) ctx->keeper->uplinkCounted(session);
  }
  ClimateReading climate = parseClimateSensor(mp);
  std::string line = head();
  line += " devAddr=" + toHex(mp.fHdr.devAddr);
  line += " fCnt=[" + std::to_string(mp.fHdr.fCnt[0]) + ", " + std::to_string(mp.fHdr.fCnt[1]) + "]";
  line += " fPort=";
  if (mp.fPort) line += std::to_string(*mp.fPort);
  line += " freq=" + floatText(static_cast<double>(pkt.freq_hz) / 1e6);
  line += " rssi=" + floatText(pkt.rssi);
  line += " data_rate=" + dataRateText(pkt.datarate);
  line += " snr=" + floatText(pkt.snr);
  line += " snr_min=" + floatText(pkt.snr_min);
  line += " snr_max=" + floatText(pkt.snr_max);
  line += climate.logText;
  line += " payload[" + std::to_string(mp.frmPayload.size()) + "]=" + toHex(mp.frmPayload);
  logLine(line);
  co_return std::move(climate.content);
}

// ---------------------------------------------------------------------------
// Forwarding

namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

Future<void> sendDatagram(ForwardConf f, std::string datagram, int64_t stamp) {
  auto& io = EventLoop::current().io();
  udp::socket sock(io);
  sock.open(udp::v4());
  sock.non_blocking(true);
  logLine(formatTimestamp(stamp, 9) + " UDP to " + f.address + ":" + std::to_string(f.port) + " id=" + toHex(f.id));
  boost::system::error_code ec;
  udp::endpoint target(asio::ip::make_address_v4(f.address, ec), f.port);
  if (ec) {
    udp::resolver resolver(io);
    const std::string service = std::to_string(f.port);
    auto resolving = resolver.async_resolve(udp::v4(), f.address, service, useFuture);
    auto results = co_await resolving;
    target = *results.begin();
  }
  // A datagram that the socket takes at once is sent without a pause, so a
  // packet's task finishes within its turn instead of holding its state
  // until the loop next looks at its sockets.
  boost::system::error_code sendEc;
  sock.send_to(asio::buffer(datagram), target, 0, sendEc);
  if (sendEc == asio::error::would_block || sendEc == asio::error::try_again) {
    auto sending = sock.async_send_to(asio::buffer(datagram), target, useFuture);
    co_await sending;
  } else if (sendEc) {
    throw AsioError(sendEc);
  }
}

void startUpload(const std::shared_ptr<HttpClientPool>& pool, const ForwardConf& f, const Json& report,
                 int64_t stamp) {
  const std::string method = toString(f.meth);
  logLine(formatTimestamp(stamp, 9) + " " + method + " to " + f.url);
  Future<HttpResponse> upload =
      request(pool, f.url, method, report.toCompact(), {{"Connection", "close"}, {"User-Agent", "velmarond"}}, 5000);
  upload.addCallback([upload, method, url = f.url] {
    if (upload.failed()) logLine(method + " to " + url + " failed");
  });
}

}  // namespace

Future<Json> handleNewPkt(WorkerContextRef ctx, std::shared_ptr<HttpClientPool> pool, Json msg) {
  const int64_t stamp = nowTimestamp();
  try {
    const DriverRxPacket rec = toDriverRxPacket(msg);
    // The record holds the bytes now; the report needs only the radio
    // members, so the 256-integer array need not stay with a waiting task.
    msg.set("payload", Json());
    // Futures are made before they are awaited: temporaries inside a co_await
    // expression are not reliable with this compiler.
    Future<Json> processing = processRxPacket(ctx, toRxPacket(*ctx, rec));
    Json content = co_await processing;
    // A "reload" served while this packet waits must not disturb its loop.
    const std::vector<ForwardConf> forwards = ctx->forwards;
    for (const ForwardConf& f : forwards) {
      if (f.proto == ForwardProto::UDP) {
        Future<void> sending = sendDatagram(f, udpEncode(f.id, rec), stamp);
        co_await sending;
      } else {
        startUpload(pool, f, packetReport(stamp, msg, rec, content), stamp);
      }
    }
    Future<void> reporting = ctx->proxy->send("web", "newpkt", packetReport(stamp, msg, rec, content));
    co_await reporting;
  } catch (const std::exception& e) {
    logLine(formatTimestamp(stamp, 9) + " packet dropped: " + e.what());
  }
  co_return Json();
}

// ---------------------------------------------------------------------------
// The thread and its actions

Json handleListForwards(const WorkerContext& ctx) {
  Json out = Json::array();
  for (const ForwardConf& f : ctx.forwards) {
    if (f.proto == ForwardProto::UDP)
      out.push(Json::object(
          {{"proto", "udp"}, {"id", toHex(f.id)}, {"address", f.address}, {"port", Json(unsigned{f.port})}}));
    else
      out.push(Json::object({{"proto", "tcp"}, {"id", toHex(f.id)}, {"method", toString(f.meth)}, {"url", f.url}}));
  }
  return out;
}

Json handleListSession(const WorkerContext& ctx) {
  Json out = Json::array();
  for (const auto& [addr, s] : ctx.sessionManager->sessions)
    out.push(Json::object({{"netId", toHex(s->netId)},
                           {"devAddr", toHex(s->devAddr)},
                           {"fCntUp", Json(s->fCntUp.value)},
                           {"fCntDn", Json(s->fCntDn.value)}}));
  return out;
}

bool handleAddSession(WorkerContext& ctx, const Json& req) {
  try {
    const Json* region = req.find("region");
    const Region r = parseRegion(region && region->isString() ? region->asString() : "AS_923_925");
    const DevAddr devAddr = parseHexByteArray<4>(getStr(req.find("devAddr")));
    const NetId netId = parseHexByteArray<3>(getStr(req.find("netId")));
    const AesKey nwkSKey = parseHexByteArray<16>(getStr(req.find("nwkSKey")));
    const AesKey appSKey = parseHexByteArray<16>(getStr(req.find("appSKey")));
    LoraWanSessionRef session = newLoraWanSession(r, devAddr, netId, nwkSKey, appSKey);
    if (ctx.keeper) ctx.keeper->sessionMade(session);
    ctx.sessionManager->sessions[devAddr] = std::move(session);
    return true;
  } catch (const CatchableError& e) {
    logLine(e.what());
    return false;
  }
}

void handleDeleteSession(WorkerContext& ctx, const Json& req) {
  const std::string text = getStr(req.find("devAddr"));
  if (text.empty()) return;
  const DevAddr devAddr = parseHexByteArray<4>(text);
  if (ctx.keeper) ctx.keeper->sessionDeleted(devAddr);
  ctx.sessionManager->delSession(devAddr);
}

namespace {

Future<Json> handleSendPkt(WorkerContextRef ctx, Json payload) {
  Future<void> sending = send(ctx, DownlinkRequest{std::move(payload)});
  co_await sending;
  co_return Json();
}

}  // namespace

void registerWorkerActions(std::shared_ptr<ThreadProxy> proxy, WorkerContextRef ctx,
                           std::shared_ptr<HttpClientPool>& pool) {
  proxy->on("reload", [ctx](Json conf) {
    reload(*ctx, conf);
    return readyFuture(Json());
  });
  proxy->on("sendpkt", [ctx](Json payload) { return handleSendPkt(ctx, std::move(payload)); });
  pool = newHttpClientPool(3);
  proxy->on("newpkt", [ctx, pool](Json msg) { return handleNewPkt(ctx, pool, std::move(msg)); });
  proxy->on("listForwards", [ctx](Json) { return readyFuture(handleListForwards(*ctx)); });
  proxy->on("listSession", [ctx](Json) { return readyFuture(handleListSession(*ctx)); });
  proxy->on("addSession", [ctx](Json req) { return readyFuture(Json(handleAddSession(*ctx, req))); });
  proxy->on("deleteSession", [ctx](Json req) {
    handleDeleteSession(*ctx, req);
    return readyFuture(Json());
  });
  proxy->on("flush", [ctx](Json) {
    if (ctx->keeper) ctx->keeper->flush();
    return readyFuture(Json());
  });
}

Future<void> workerMainAsync(std::shared_ptr<ThreadProxy> proxy, std::string sessionStorePath) {
  logLine("Worker thread started threadId=" + std::to_string(gettid()));
  Json conf = co_await proxy->ask("main", "conf");
  WorkerContextRef ctx = newWorkerContext(proxy, conf);
  ctx->keeper = std::make_shared<SessionKeeper>(std::make_unique<SessionStore>(sessionStorePath), ctx->sessionManager);
  const size_t restored = ctx->keeper->restore();
  logLine("INFO: " + std::to_string(restored) + " stored sessions restored from " + sessionStorePath);
  reload(*ctx, conf);
  std::shared_ptr<HttpClientPool> pool;
  registerWorkerActions(proxy, ctx, pool);
}

void workerMain(std::shared_ptr<ThreadProxy> proxy) {
  spawn(proxy->poll(3));
  spawn(workerMainAsync(proxy));
  EventLoop::current().runForever();
}

}  // namespace velmarond
