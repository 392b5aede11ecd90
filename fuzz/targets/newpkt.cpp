// The "newpkt" record as the worker receives it: read into the receive
// record, classified against fixed sessions, through the per-packet
// pipeline (all but the timed join answer), the PUSH_DATA datagram and the
// packet report. Every JSON text the worker writes from it must parse.
#include "async/event_loop.hpp"
#include "fuzz_support.hpp"
#include "fuzz_target.hpp"
#include "lorawan/lorawan_region.hpp"
#include "support/run_loop.hpp"
#include "worker/forward.hpp"
#include "worker/pipeline.hpp"
#include "worker/format/door_sense.hpp"
#include "worker/rx_packet.hpp"

using namespace velmarond;

namespace {

WorkerContextRef context() {
  static const WorkerContextRef ctx = newWorkerContext(nullptr, Json::parse(R"({"lorawan_conf": {
    "region": "AS_923_925",
    "otaa": [{"appEui": "70B3D57ED0000001", "devEui": "0004A30B001C0530",
              "appKey": "00112233445566778899AABBCCDDEEFF", "netId": "000013", "devAddr": "26011F00"}],
    "abp": [{"devAddr": "04030201", "netId": "000013", "nwkSKey": "2B7E151628AED2A6ABF7158809CF4F3C",
             "appSKey": "000102030405060708090A0B0C0D0E0F"}]}})"));
  return ctx;
}

void checkParses(const std::string& text, const char* what) {
  try {
    (void)Json::parse(text);
  } catch (const JsonParsingError& e) {
    fuzz::propertyFailed(what, __FILE__, __LINE__, std::string(e.what()) + ": " + text);
  }
}

}  // namespace

FUZZ_TARGET(newpkt) {
  Json msg;
  DriverRxPacket rec;
  try {
    msg = Json::parse(fuzz::asText(data));
    rec = toDriverRxPacket(msg);
  } catch (const CatchableError&) {
    return;
  }
  WorkerContextRef ctx = context();
  ctx->dedup = newExpireHashSet(kDuplicateWindowNs, kDuplicateFilterBytes);  // each input starts afresh
  RxPacket pkt = toRxPacket(*ctx, rec);

  Json content = Json::object();
  if (pkt.kind() == RxPacketKind::RX_JOIN_REQUEST) {
    // The answer waits 5 s and 6 s before its hand-overs: only the join
    // accept itself is made here.
    if (std::optional<LoraWanPacket> accept = ctx->accept(pkt.joinRequest()).joinAccept) {
      Json sent = toJson(*accept);
      checkParses(sent.toCompact(), "the join accept's JSON form parses");
      FUZZ_CHECK(toJson(toLoraWanPacket(sent)) == sent, sent.toCompact());
    }
  } else {
    Future<Json> processed = processRxPacket(ctx, pkt);
    velmarond::testing::runLoopPending();
    FUZZ_CHECK(processed.finished() && !processed.failed(), "");
    content = processed.read();
  }

  static const Eui gateway = parseHexByteArray<8>("AA555A0000000101");
  try {
    std::string datagram = udpEncode(gateway, rec, 0x1234);
    FUZZ_CHECK(datagram.size() > 12, "");
    checkParses(datagram.substr(12), "the PUSH_DATA JSON parses");
  } catch (const ValueError&) {  // a modulation other than LoRa or FSK
  } catch (const RangeError&) {  // a size beyond 256
  }
  Json report = packetReport(1700000000123456789, msg, rec, content);
  checkParses(report.toCompact(), "the packet report parses");
}
