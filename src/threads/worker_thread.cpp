#include "threads/worker_thread.hpp"

#include <unistd.h>

#include "log.hpp"
#include "stop_request.hpp"
#include "lorawan/lorawan_session.hpp"
#include "worker/forward.hpp"
#include "worker/pipeline.hpp"
#include "worker/rx_packet.hpp"

namespace velmarond {

Future<Json> handleNewPkt(WorkerContextRef ctx, std::shared_ptr<HttpClientPool> pool, Json msg) {
  const int64_t stamp = nowTimestamp();
  try {
    const DriverRxPacket rec = toDriverRxPacket(msg);
    // The record holds the bytes now; the report needs only the radio
    // members, so the 256-integer array need not stay with a waiting task.
    // (A record still in the radio thread's form keeps them compact.)
    if (!msg.objectMaker()) msg.set("payload", Json());
    // Each future is made before it is awaited (see async/event_loop.hpp).
    Future<Json> processing = processRxPacket(ctx, toRxPacket(*ctx, rec));
    const Json content = co_await processing;
    // One report serves the HTTP forwards and the feed. The forward list is
    // a copy: a "reload" served while this packet waits must not disturb it.
    Json report = packetReport(stamp, msg, rec, content);
    Future<void> forwarding = forwardPacket(ctx, pool, ctx->forwards, rec, report, stamp);
    co_await forwarding;
    Future<void> reporting = ctx->proxy->send("web", "newpkt", std::move(report));
    co_await reporting;
  } catch (...) {
    logLine(formatTimestamp(stamp, 9) + " packet dropped: " + describeError(std::current_exception()));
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
                           {"fCntUp", Json(int64_t{s->fCntUp.value_or(0)})},
                           {"fCntDn", Json(int64_t{s->fCntDn})}}));
  return out;
}

bool handleAddSession(WorkerContext& ctx, const Json& req) {
  LoraWanSessionRef session;
  try {
    const Json* region = req.find("region");
    const Region r = parseRegion(region && region->isString() ? region->asString() : "AS_923_925");
    const DevAddr devAddr = parseHexByteArray<4>(getStr(req.find("devAddr")));
    const NetId netId = parseHexByteArray<3>(getStr(req.find("netId")));
    const AesKey nwkSKey = parseHexByteArray<16>(getStr(req.find("nwkSKey")));
    const AesKey appSKey = parseHexByteArray<16>(getStr(req.find("appSKey")));
    session = newLoraWanSession(r, devAddr, netId, nwkSKey, appSKey);
  } catch (const CatchableError& e) {
    // Any client of the API can send these, as fast as it likes.
    static LogThrottle refusedLines("sessions not added");
    refusedLines.log(e.what());
    return false;
  }
  // With the keys it has, a device's counters go on: starting them again
  // would send downlink counters a second time under the same keystream and
  // take old uplinks again. New keys start afresh.
  if (LoraWanSessionRef held = ctx.getSession(session->devAddr);
      held && held->nwkSKey == session->nwkSKey && held->appSKey == session->appSKey) {
    session->fCntUp = held->fCntUp;
    session->fCntDn = held->fCntDn;
  }
  // A store failure passes on: the request fails rather than being taken
  // for a malformed one.
  if (ctx.keeper) ctx.keeper->sessionMade(session);
  ctx.sessionManager->sessions[session->devAddr] = std::move(session);
  return true;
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

// Writes every counter and tells "main" how it went; once.
Future<Json> saveForStop(WorkerContextRef ctx) {
  if (ctx->savedForStop) return readyFuture(Json());
  ctx->savedForStop = true;
  Json outcome;
  flushFailureCounts(*ctx, true);
  try {
    if (ctx->keeper) ctx->keeper->flush();
  } catch (const std::exception& e) {
    outcome = Json(std::string(e.what()));
  }
  spawn(ctx->proxy->send("main", kStopSavedAction, std::move(outcome)));
  return readyFuture(Json());
}

}  // namespace

Future<void> writeFailureCounts(WorkerContextRef ctx) {
  for (;;) {
    Future<void> pause = ctx->sleep(kFailureCountSweepMs);
    co_await pause;
    try {
      flushFailureCounts(*ctx, false);
    } catch (const std::exception& e) {
      logLine(std::string("cannot write the failure counts: ") + e.what());
    }
  }
}

void registerWorkerActions(std::shared_ptr<ThreadProxy> proxy, WorkerContextRef ctx,
                           std::shared_ptr<HttpClientPool>& pool) {
  proxy->on("reload", [ctx](Json conf) {
    reload(*ctx, conf);
    return readyFuture(Json());
  });
  proxy->on("sendpkt", [ctx](Json payload) { return handleSendPkt(ctx, std::move(payload)); });
  pool = newHttpClientPool(3);
  proxy->on("newpkt", [ctx, pool](Json msg) {
    // A stop asked for while packets wait: the counters are saved at once,
    // and the packets left are dropped, as they are at exit anyway.
    if (stopRequested()) return saveForStop(ctx);
    return handleNewPkt(ctx, pool, std::move(msg));
  });
  proxy->on("listForwards", [ctx](Json) { return readyFuture(handleListForwards(*ctx)); });
  proxy->on("listSession", [ctx](Json) { return readyFuture(handleListSession(*ctx)); });
  proxy->on("addSession", [ctx](Json req) { return readyFuture(Json(handleAddSession(*ctx, req))); });
  proxy->on("deleteSession", [ctx](Json req) {
    handleDeleteSession(*ctx, req);
    return readyFuture(Json());
  });
  proxy->on("flush", [ctx](Json) {
    flushFailureCounts(*ctx, true);
    if (ctx->keeper) ctx->keeper->flush();
    return readyFuture(Json());
  });
}

Future<void> workerMainAsync(std::shared_ptr<ThreadProxy> proxy, std::string sessionStorePath) {
  logLine("Worker thread started threadId=" + std::to_string(gettid()));
  // The reports' receiver is looked up before anything else, so that its
  // answer comes ahead of any packet: a burst waiting at start would
  // otherwise send one look-up per packet and hold every packet's task,
  // report and all, until an answer came in behind the burst.
  Future<ThreadChannel*> reportsTo = proxy->getChannel("web");
  Future<Json> asking = proxy->ask("main", "conf");
  Json conf = co_await asking;
  WorkerContextRef ctx = newWorkerContext(proxy, conf);
  ctx->keeper = SessionKeeper::open(sessionStorePath, ctx->sessionManager);
  reload(*ctx, conf);
  co_await reportsTo;
  std::shared_ptr<HttpClientPool> pool;
  registerWorkerActions(proxy, ctx, pool);
  spawn(writeFailureCounts(ctx));
}

void workerMain(std::shared_ptr<ThreadProxy> proxy) {
  spawn(proxy->poll());
  spawn(workerMainAsync(proxy));
  EventLoop::current().runForever();
}

}  // namespace velmarond
