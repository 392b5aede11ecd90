// The simulated concentrator library, loaded as the gateway loads it.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "log.hpp"
#include "sim/sim_controls.hpp"
#include "support/test_support.hpp"
#include "sx1301/sx1301_hal.hpp"

namespace velmarond {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Loads the simulated library on first use and keeps its entry point table for the whole run. If
// loading or binding throws, the static stays uninitialised and the next call tries again.
// RTLD_NOW resolves the library's symbols at open rather than at the first call, and RTLD_LOCAL
// keeps its symbols out of the lookups of libraries loaded later.
const LoragwEntryPoints& sim() {
  static LoragwEntryPoints api = [] {
    void* lib = dlopen(VELMAROND_SIM_DIR "/libloragw.so", RTLD_NOW | RTLD_LOCAL);
    if (!lib) throw std::runtime_error(dlerror());
    LoragwEntryPoints e{};
    auto bind = [&](auto& slot, const char* name) {
      // Casts the untyped address to the slot's own function pointer type, so each name is bound
      // with the signature declared in LoragwEntryPoints. A name the library lacks throws, naming
      // it.
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(lib, name));
      if (!slot) throw std::runtime_error(std::string("missing ") + name);
    };
    bind(e.lgw_stop, "lgw_stop");
    bind(e.lgw_board_setconf, "lgw_board_setconf");
    bind(e.lgw_lbt_setconf, "lgw_lbt_setconf");
    bind(e.lgw_rxrf_setconf, "lgw_rxrf_setconf");
    bind(e.lgw_rxif_setconf, "lgw_rxif_setconf");
    bind(e.lgw_txgain_setconf, "lgw_txgain_setconf");
    bind(e.lgw_start, "lgw_start");
    bind(e.lgw_send, "lgw_send");
    bind(e.lgw_status, "lgw_status");
    bind(e.lgw_receive, "lgw_receive");
    return e;
  }();
  return api;
}

using testing::freeUdpPort;
using testing::sendDatagram;
using testing::unsetSimControls;

class SimTest : public ::testing::Test {
 protected:
  // Control variables are cleared before the stop, so no setting left by an earlier test shapes
  // this one, and every test starts from a stopped concentrator.
  void SetUp() override {
    unsetSimControls();
    sim().lgw_stop();
  }
  void TearDown() override {
    sim().lgw_stop();
    unsetSimControls();
  }

  // Receives until count packets came or the deadline passed.
  std::vector<DriverRxPacket> receiveAtLeast(size_t count, std::chrono::milliseconds deadline = 5000ms) {
    std::vector<DriverRxPacket> got;
    auto end = Clock::now() + deadline;
    DriverRxPacket buf[16];
    // One call may hand back up to 16 packets, so the result can hold more than count. A failed
    // call is flagged and then retried after the same 3 ms pause as an empty one.
    while (got.size() < count && Clock::now() < end) {
      int n = sim().lgw_receive(16, buf);
      EXPECT_GE(n, 0);
      if (n <= 0) {
        std::this_thread::sleep_for(3ms);
        continue;
      }
      got.insert(got.end(), buf, buf + n);
    }
    return got;
  }
};

TEST_F(SimTest, ReceivesDatagramsWithTheirFieldsOrDefaults) {
  int port = freeUdpPort();
  setenv("LGWSIM_RX_PORT", std::to_string(port).c_str(), 1);
  ASSERT_EQ(sim().lgw_start(), 0);

  // The first datagram sets every field, while the second gives only a payload, so its other
  // fields show the simulator's defaults. The payload is hex text with two digits per byte, so
  // "0102FF" gives 3 bytes.
  sendDatagram(port, R"({"payload": "0102FF", "freq_hz": 868100000, "if_chain": 3, "status": 17,
      "count_us": 4000000000, "rf_chain": 1, "modulation": 32, "bandwidth": 1, "datarate": 50000,
      "coderate": 2, "rssi": -101.5, "snr": -7.25, "snr_min": -9, "snr_max": 1.5, "crc": 4660})");
  sendDatagram(port, R"({"payload": "c0ffee"})");
  auto got = receiveAtLeast(2);
  ASSERT_EQ(got.size(), 2u);

  const DriverRxPacket& a = got[0];
  EXPECT_EQ(a.size, 3);
  EXPECT_EQ(a.payload[0], 0x01);
  EXPECT_EQ(a.payload[2], 0xFF);
  EXPECT_EQ(a.freq_hz, 868100000u);
  EXPECT_EQ(a.if_chain, 3);
  EXPECT_EQ(a.status, 17);
  EXPECT_EQ(a.count_us, 4000000000u);
  EXPECT_EQ(a.rf_chain, 1);
  EXPECT_EQ(a.modulation, 0x20);
  EXPECT_EQ(a.bandwidth, 1);
  EXPECT_EQ(a.datarate, 50000u);
  EXPECT_EQ(a.coderate, 2);
  EXPECT_EQ(a.rssi, -101.5f);
  EXPECT_EQ(a.snr, -7.25f);
  EXPECT_EQ(a.snr_min, -9.0f);
  EXPECT_EQ(a.snr_max, 1.5f);
  EXPECT_EQ(a.crc, 4660);

  const DriverRxPacket& b = got[1];
  EXPECT_EQ(b.size, 3);
  EXPECT_EQ(b.payload[0], 0xC0);
  EXPECT_EQ(b.freq_hz, 923200000u);
  EXPECT_EQ(b.if_chain, 0);
  EXPECT_EQ(b.status, 0x10);
  EXPECT_LT(b.count_us, 60u * 1000 * 1000);  // microseconds since the start
  EXPECT_EQ(b.rf_chain, 0);
  EXPECT_EQ(b.modulation, 0x10);
  EXPECT_EQ(b.bandwidth, 3);
  EXPECT_EQ(b.datarate, 0x10u);
  EXPECT_EQ(b.coderate, 1);
  EXPECT_EQ(b.rssi, -57.0f);
  EXPECT_EQ(b.snr, 9.5f);
  EXPECT_EQ(b.snr_min, 8.0f);
  EXPECT_EQ(b.snr_max, 11.0f);
  EXPECT_EQ(b.crc, 0);
}

TEST_F(SimTest, SkipsUnreadableDatagramsAndReportsThem) {
  int port = freeUdpPort();
  setenv("LGWSIM_RX_PORT", std::to_string(port).c_str(), 1);
  ASSERT_EQ(sim().lgw_start(), 0);
  ::testing::internal::CaptureStderr();
  // Seven datagrams the simulator cannot take: text that is not JSON, an object without payload, a
  // non-hex digit, an odd number of hex digits, an if_chain above 255, an rssi given as a string,
  // and a JSON array.
  for (const char* bad : {"not json", R"({"freq_hz": 1})", R"({"payload": "0G"})", R"({"payload": "123"})",
                          R"({"payload": "00", "if_chain": 256})", R"({"payload": "00", "rssi": "loud"})", "[1]"})
    sendDatagram(port, bad);
  sendDatagram(port, R"({"payload": "AA"})");
  auto got = receiveAtLeast(1);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload[0], 0xAA);
  size_t lines = 0;
  for (char c : err) lines += c == '\n';
  // There is one line per unreadable datagram. All seven went out ahead of the good one, and the
  // capture ends only after that one came back.
  EXPECT_EQ(lines, 7u) << err;
}

TEST_F(SimTest, ReceiveKeepsArrivalOrderWithinTheCountAskedFor) {
  int port = freeUdpPort();
  setenv("LGWSIM_RX_PORT", std::to_string(port).c_str(), 1);
  ASSERT_EQ(sim().lgw_start(), 0);
  // The payloads run from "00" to "04", so each packet's first byte is its index.
  for (int i = 0; i < 5; i++) sendDatagram(port, R"({"payload": "0)" + std::to_string(i) + R"("})");
  auto end = Clock::now() + 5s;
  DriverRxPacket buf[16];
  std::vector<int> firsts;
  while (firsts.size() < 5 && Clock::now() < end) {
    // Asking for at most two per call spreads the five packets over several calls, which must
    // still give them out in arrival order.
    int n = sim().lgw_receive(2, buf);
    ASSERT_GE(n, 0);
    EXPECT_LE(n, 2);
    for (int i = 0; i < n; i++) firsts.push_back(buf[i].payload[0]);
    if (n == 0) std::this_thread::sleep_for(3ms);
  }
  EXPECT_EQ(firsts, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(SimTest, LogsAcceptedSendsAndReportsTheTransmitterBusy) {
  std::string dir = testing::makeTempDir();
  std::string log = dir + "/tx.jsonl";
  setenv("LGWSIM_TX_LOG", log.c_str(), 1);
  // The transmitter stays busy for 300 ms after each accepted send.
  setenv("LGWSIM_TX_BUSY_MS", "300", 1);
  ASSERT_EQ(sim().lgw_start(), 0);

  uint8_t code = 0;
  sim().lgw_status(TX_STATUS_SELECT, &code);
  EXPECT_EQ(code, TX_FREE);

  lgw_pkt_tx_s tx;
  std::memset(&tx, 0, sizeof tx);
  tx.freq_hz = 923400000;
  tx.rf_power = -2;
  tx.modulation = 0x10;
  tx.bandwidth = 3;
  tx.datarate = 0x40;
  tx.coderate = 1;
  tx.invert_pol = true;
  tx.preamble = 8;
  tx.size = 3;
  tx.payload[0] = 0x20;
  tx.payload[1] = 0xAB;
  tx.payload[2] = 0x0C;
  tx.payload[3] = 0x99;  // beyond size: not logged
  // Taken just before the send and brought to the unit of time_ms, this bounds the logged time
  // from below.
  const int64_t before = velmarond::nowTimestamp() / 1000000;
  auto sentAt = Clock::now();
  ASSERT_EQ(sim().lgw_send(tx), 0);
  sim().lgw_status(TX_STATUS_SELECT, &code);
  // The busy state is checked only when the check runs well inside the 300 ms, so a slow run that
  // gets there late does not fail.
  if (Clock::now() - sentAt < 250ms) {
    EXPECT_NE(code, TX_FREE);
  }

  auto end = Clock::now() + 5s;
  while (code != TX_FREE && Clock::now() < end) {
    std::this_thread::sleep_for(5ms);
    sim().lgw_status(TX_STATUS_SELECT, &code);
  }
  EXPECT_EQ(code, TX_FREE);
  EXPECT_GE(Clock::now() - sentAt, 300ms);

  std::string text = testing::readFile(log);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // The log holds one JSON object per line, so after a single send the whole file parses as that
  // one object.
  Json line = Json::parse(text);
  const char* keys[] = {"freq_hz", "tx_mode", "count_us", "rf_chain", "rf_power",  "modulation",
                        "bandwidth", "datarate", "coderate", "invert_pol", "f_dev", "preamble",
                        "no_crc", "no_header", "size", "payload", "time_ms"};
  // The line carries exactly the 17 listed members, in this order.
  ASSERT_EQ(line.members().size(), std::size(keys));
  for (size_t i = 0; i < std::size(keys); i++) EXPECT_EQ(line.members()[i].first, keys[i]);
  EXPECT_EQ(line.at("freq_hz").asInt(), 923400000);
  EXPECT_EQ(line.at("rf_power").asInt(), -2);
  EXPECT_EQ(line.at("datarate").asInt(), 0x40);
  EXPECT_EQ(line.at("invert_pol").asBool(), true);
  EXPECT_EQ(line.at("preamble").asInt(), 8);
  EXPECT_EQ(line.at("size").asInt(), 3);
  // The payload is upper-case hex of the first size bytes only.
  EXPECT_EQ(line.at("payload").asString(), "20AB0C");
  EXPECT_GE(line.at("time_ms").asInt(), before);
  // time_ms is compared with the clock read before the send, allowing a minute of slack.
  EXPECT_LT(line.at("time_ms").asInt(), before + 60000);

  ASSERT_EQ(sim().lgw_send(tx), 0);
  text = testing::readFile(log);
  // A second accepted send appends a line rather than rewriting the file.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  std::filesystem::remove_all(dir);
}

TEST_F(SimTest, StartFailsTheFirstNTimes) {
  setenv("LGWSIM_START_FAILS", "2", 1);
  EXPECT_EQ(sim().lgw_start(), -1);
  EXPECT_EQ(sim().lgw_start(), -1);
  EXPECT_EQ(sim().lgw_start(), 0);
  sim().lgw_stop();
  EXPECT_EQ(sim().lgw_start(), 0);  // the count is used up
}

TEST_F(SimTest, SendResultIsReturnedAndNothingIsLogged) {
  std::string dir = testing::makeTempDir();
  setenv("LGWSIM_TX_LOG", (dir + "/tx.jsonl").c_str(), 1);
  setenv("LGWSIM_SEND_RESULT", "5", 1);
  ASSERT_EQ(sim().lgw_start(), 0);
  lgw_pkt_tx_s tx{};
  // A forced send result is handed back as it is, and that send is neither logged nor makes the
  // transmitter busy.
  EXPECT_EQ(sim().lgw_send(tx), 5);
  EXPECT_FALSE(std::filesystem::exists(dir + "/tx.jsonl"));
  uint8_t code = 0;
  sim().lgw_status(TX_STATUS_SELECT, &code);
  EXPECT_EQ(code, TX_FREE);
  std::filesystem::remove_all(dir);
}

TEST_F(SimTest, ReceiveFailsTheNextNCalls) {
  setenv("LGWSIM_RECV_FAILS", "2", 1);
  ASSERT_EQ(sim().lgw_start(), 0);
  DriverRxPacket buf[16];
  EXPECT_EQ(sim().lgw_receive(16, buf), -1);
  EXPECT_EQ(sim().lgw_receive(16, buf), -1);
  // After the two forced failures, a receive with nothing arriving returns 0, not an error.
  EXPECT_EQ(sim().lgw_receive(16, buf), 0);
}

TEST_F(SimTest, FloodDeliversDistinctPacketsSixteenPerCall) {
  setenv("LGWSIM_FLOOD", "40", 1);
  ASSERT_EQ(sim().lgw_start(), 0);
  DriverRxPacket buf[16];
  std::set<std::string> payloads;
  std::vector<int> counts;
  // The forty flood packets are handed out at most max per call: 5, then 16 and 16, which leaves 3
  // for the last call.
  for (uint8_t max : {5, 16, 16, 16}) {
    int n = sim().lgw_receive(max, buf);
    counts.push_back(n);
    for (int k = 0; k < n; k++)
      payloads.insert(std::string(reinterpret_cast<char*>(buf[k].payload), buf[k].size));
  }
  EXPECT_EQ(counts, (std::vector<int>{5, 16, 16, 3}));
  // Every flood packet has a different payload, so the set holds all 40.
  EXPECT_EQ(payloads.size(), 40u);
}

TEST_F(SimTest, DemoTrafficKeepsComing) {
  setenv("LGWSIM_DEMO", "1", 1);
  ASSERT_EQ(sim().lgw_start(), 0);
  // Demo traffic arrives by itself with no datagrams sent, so this test allows a longer deadline.
  auto got = receiveAtLeast(3, 10000ms);
  ASSERT_GE(got.size(), 3u);
  for (const DriverRxPacket& p : got) {
    EXPECT_GT(p.size, 0);
    EXPECT_TRUE(p.status == STAT_CRC_OK || p.status == STAT_CRC_BAD);
    EXPECT_GE(p.freq_hz, 900000000u);
  }
}

TEST_F(SimTest, StoppedConcentratorRefusesTraffic) {
  DriverRxPacket buf[16];
  lgw_pkt_tx_s tx{};
  // lgw_start was never called, and while stopped the library refuses both receiving and sending.
  EXPECT_EQ(sim().lgw_receive(16, buf), -1);
  EXPECT_EQ(sim().lgw_send(tx), -1);
  uint8_t code = 0;
  sim().lgw_status(TX_STATUS_SELECT, &code);
  EXPECT_NE(code, TX_FREE);
}

TEST_F(SimTest, ConfigurationIsTakenOnlyWhileStoppedAndInRange) {
  DriverRfConf rf{};
  DriverIfConf ifc{};
  DriverTxGainLut lut{};
  // While stopped, RF chains 0 and 1 and IF chains up to 9 are accepted, and a gain table of 17
  // entries is refused.
  EXPECT_EQ(sim().lgw_board_setconf(DriverBoardConf{true, 1}), 0);
  EXPECT_EQ(sim().lgw_rxrf_setconf(1, rf), 0);
  EXPECT_EQ(sim().lgw_rxrf_setconf(2, rf), -1);
  EXPECT_EQ(sim().lgw_rxif_setconf(9, ifc), 0);
  EXPECT_EQ(sim().lgw_rxif_setconf(10, ifc), -1);
  EXPECT_EQ(sim().lgw_txgain_setconf(&lut), 0);
  lut.size = 17;
  EXPECT_EQ(sim().lgw_txgain_setconf(&lut), -1);
  ASSERT_EQ(sim().lgw_start(), 0);
  // Once started, board configuration is refused.
  EXPECT_EQ(sim().lgw_board_setconf(DriverBoardConf{true, 1}), -1);
}

}  // namespace
}  // namespace velmarond
