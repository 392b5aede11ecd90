/*
 * Turns one classified RxPacket into a log line and the content of its report. Packets with a bad
 * CRC are only logged. Door-sense frames, recognised from the spreading factor and the raw bytes,
 * are decoded before any LoRaWAN handling. Join requests go to ctx->accept; when accepted, the
 * join accept is sent twice after sleeps. Data frames move the session's uplink counter and tell
 * the keeper; only unconfirmed uplinks are then decoded as climate readings and logged with their
 * radio values.
 */
#include "worker/pipeline.hpp"

#include <string>

#include "log.hpp"
#include "lorawan/lorawan_session.hpp"
#include "worker/format/door_sense.hpp"

namespace velmarond {

namespace {

// Delays of the two join accepts: after the request's line, then after the
// first hand-over.
constexpr int64_t kFirstJoinAcceptDelayMs = 5000;
// Counted from the end of the first send, so the second hand-over comes at least 11000 ms after
// the request's line.
constexpr int64_t kSecondJoinAcceptDelayMs = 6000;

// Codes for SF7 to SF12 print as the number, 0 prints "undefined" and 0x7E prints "MULTI". Any
// other code prints as "FSK" plus the raw value, e.g. 50000 gives "FSK50000".
std::string dataRateText(uint32_t datarate) {
  int f = sf(datarate);
  if (f >= 7) return std::to_string(f);
  if (f == -1) return "undefined";
  if (f == -2) return "MULTI";
  return "FSK" + std::to_string(datarate);
}

// Each text starts with a space because it is appended to head(). Kinds handled elsewhere (join
// request, data frame) get an empty string.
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
    case RxPacketKind::RX_REPLAYED_FCNT: return " replayed fCnt";
    default: return "";
  }
}

// Only these two types get their counter synced. Join and proprietary frames never reach this
// check.
bool isUplink(MType t) { return t == MType::UNCONFIRMED_DATA_UP || t == MType::CONFIRMED_DATA_UP; }

}  // namespace

Future<Json> processRxPacket(WorkerContextRef ctx, RxPacket pkt) {
  // The time is taken each time head() is called, so it is the moment of logging.
  auto head = [&pkt] { return logTime() + " recv " + toHex(pkt.payload); };
  const RxPacketKind kind = pkt.kind();
  if (kind == RxPacketKind::RX_INVALID_CRC) {
    logLine(head() + kindWord(kind));
    co_return Json::object();
  }

  const int spreading = sf(pkt);
  // Checked before the kind, so a door-sense frame is decoded whatever its classification, except
  // for a bad CRC.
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
    // accept decides the outcome. The three refusals below are logged, and each returns an empty
    // content.
    JoinAnswer answer = ctx->accept(jr);
    if (answer.outcome == JoinOutcome::NO_OTAA_RECORD) {
      logLine(head() + " " + toString(jr) + " no OTAA record");
      co_return Json::object();
    }
    if (answer.outcome == JoinOutcome::DEV_NONCE_REUSED) {
      logLine(head() + " " + toString(jr) + " DevNonce reused");
      co_return Json::object();
    }
    if (answer.outcome == JoinOutcome::NOT_STORED) {
      logLine(head() + " " + toString(jr) + " not answered: cannot store the session: " + answer.failure);
      co_return Json::object();
    }
    logLine(head() + " " + toString(jr) + " accept OTAA");
    // Moved into the coroutine frame so it outlives answer across the awaits and serves both
    // sends.
    const LoraWanPacket joinAccept = std::move(*answer.joinAccept);
    Future<void> firstDelay = ctx->sleep(kFirstJoinAcceptDelayMs);
    co_await firstDelay;
    Future<void> first = send(ctx, joinAccept);
    co_await first;
    Future<void> secondDelay = ctx->sleep(kSecondJoinAcceptDelayMs);
    co_await secondDelay;
    Future<void> second = send(ctx, joinAccept);
    co_await second;
    co_return Json::object();
  }

  if (kind != RxPacketKind::RX_MAC_PAYLOAD) {
    logLine(head() + kindWord(kind));
    co_return Json::object();
  }

  const MacPayload& mp = pkt.macPayload();
  const MType type = mType(mp);
  // Every uplink the session takes moves its counter, confirmed ones too:
  // the next frame's counter is inferred from it.
  if (isUplink(type)) {
    LoraWanSessionRef session = ctx->getSession(pkt.devAddr());
    // A session gone since classification skips the counter, but the frame is still logged and
    // decoded. A counter syncFCnt refuses is logged as a replay.
    if (session && !syncFCnt(*session, mp)) {
      logLine(head() + kindWord(RxPacketKind::RX_REPLAYED_FCNT));
      co_return Json::object();
    }
    // The keeper is optional; without it the counter lives only in the session.
    if (session && ctx->keeper) ctx->keeper->uplinkCounted(session);
  }
  // Confirmed uplinks and any downlink-typed frames get only their summary line and an empty
  // content.
  if (type != MType::UNCONFIRMED_DATA_UP) {
    logLine(head() + toString(mp));
    co_return Json::object();
  }
  ClimateReading climate = parseClimateSensor(mp);
  std::string line = head();
  line += " devAddr=" + toHex(mp.fHdr.devAddr);
  // Prints the two received counter bytes as they are.
  line += " fCnt=[" + std::to_string(mp.fHdr.fCnt[0]) + ", " + std::to_string(mp.fHdr.fCnt[1]) + "]";
  line += " fPort=";
  // An absent FPort leaves "fPort=" with nothing after it.
  if (mp.fPort) line += std::to_string(*mp.fPort);
  // Hertz to megahertz, e.g. 868100000 prints as 868.1.
  line += " freq=" + floatText(static_cast<double>(pkt.freq_hz) / 1e6);
  line += " rssi=" + floatText(pkt.rssi);
  line += " data_rate=" + dataRateText(pkt.datarate);
  line += " snr=" + floatText(pkt.snr);
  line += " snr_min=" + floatText(pkt.snr_min);
  line += " snr_max=" + floatText(pkt.snr_max);
  line += climate.logText;
  line += " payload[" + std::to_string(mp.frmPayload.size()) + "]=" + toHex(mp.frmPayload);
  logLine(line);
  // The climate decoder's content becomes the report's content; its text was already appended to
  // the line.
  co_return std::move(climate.content);
}

}  // namespace velmarond
