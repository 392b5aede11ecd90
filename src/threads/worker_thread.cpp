#include "threads/worker_thread.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <random>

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

namespace {

Future<void> startUp(std::shared_ptr<ThreadProxy> proxy) {
  logLine("Worker thread started threadId=" + std::to_string(gettid()));
  Json conf = co_await proxy->ask("main", "conf");
  (void)conf;
}

}  // namespace

void workerMain(std::shared_ptr<ThreadProxy> proxy) {
  spawn(proxy->poll(3));
  spawn(startUp(proxy));
  EventLoop::current().runForever();
}

}  // namespace velmarond
