// The "lora" thread in a real thread of its own, against the simulated
// concentrator library, with "main" and "worker" proxies on the test thread.
#include "threads/lora_thread.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/sim_controls.hpp"
#include "support/stdout_to_file.hpp"
#include "support/test_support.hpp"
#include "support/thread_proxy_probe.hpp"
#include "sx1301/concentrator.hpp"

namespace velmarond {
namespace {

using namespace std::chrono_literals;
using testing::readFile;
using testing::StdoutToFile;
using testing::runLoopUntil;

using testing::freeUdpPort;
using testing::sendDatagram;
using testing::unsetSimControls;

// Builds a configuration with one enabled radio, one multi-SF channel and one transmit gain entry.
// The pin argument sets BCM_PIN for the reset test.
Json sectionDocument(int pin = 17) {
  return Json::parse(R"({"SX1301_conf": {"BCM_PIN": )" + std::to_string(pin) + R"(,
      "radio_0": {"enable": true, "type": "SX1257", "freq": 923600000, "rssi_offset": -166, "tx_enable": true},
      "radio_1": {"enable": false},
      "chan_multiSF_0": {"enable": true, "radio": 0, "if": -400000},
      "tx_lut_0": {"pa_gain": 1, "mix_gain": 8, "rf_power": 14, "dig_gain": 0, "dac_gain": 3}},
      "gateway_conf": {}})");
}

// The tx log shows 14 as rf_power, 923200000 as freq_hz and true as invert_pol, with bandwidth
// 125, SF10 and coding rate 4/5.
LoraWanPacket loraPacket(std::vector<uint8_t> payload) {
  return LoraWanPacket{std::move(payload), 14, 923200000, LoraParams{true, BW_125, SF_10, CR_4_5}};
}

// Runs one "lora" thread per test against the simulator. Environment variables set the simulator's
// receive port, transmit log and transmit busy time, plus the GPIO directory. Standard output is
// captured to a file so that log lines can be counted.
class LoraThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loadLoragw();
    // Controls from a previous test are cleared before this test sets its own. Tests that need a
    // control set it in the body, before startLora.
    unsetSimControls();
    dir_ = testing::makeTempDir();
    port_ = freeUdpPort();
    setenv("LGWSIM_RX_PORT", std::to_string(port_).c_str(), 1);
    setenv("LGWSIM_TX_LOG", txLog().c_str(), 1);
    setenv("LGWSIM_TX_BUSY_MS", "100", 1);
    setenv("VELMAROND_GPIO_DIR", dir_.c_str(), 1);
    out_ = std::make_unique<StdoutToFile>(dir_ + "/stdout.txt");
  }

  // The concentrator is stopped before polling ends on the test thread, so the lora thread is left
  // idle with nothing more to deliver.
  void TearDown() override {
    if (worker_) {
      // Leave the concentrator stopped: the thread stays idle from now on.
      Future<Json> stopped = worker_->ask("lora", "stop");
      EXPECT_TRUE(runLoopUntil([&] { return stopped.finished(); }));
      ThreadProxyProbe::stopPolling(*main_);
      ThreadProxyProbe::stopPolling(*worker_);
      velmarond::testing::runLoopUntil([] { return false; }, 10ms);
    }
    // Capture is restored before the captured output is printed to stderr, and that output is
    // printed only for a failed test.
    out_->restore();
    if (HasFailure()) std::fprintf(stderr, "--- standard output of the test:\n%s", readFile(out_->path()).c_str());
    unsetSimControls();
    unsetenv("VELMAROND_GPIO_DIR");
    std::filesystem::remove_all(dir_);
  }

  // "main" serving conf, "worker" collecting newpkt, and the lora thread.
  // Under another name the collector gets nothing: no "worker" is found.
  void startLora(Json conf, const std::string& workerName = "worker") {
    // Proxies live as long as the thread that uses their channels: forever,
    // held by a list that is never destroyed.
    static auto* forever = new std::vector<std::shared_ptr<ThreadProxy>>;
    // Each test gets a fresh main proxy. Its "conf" handler returns the given document, which is
    // how the lora thread is configured.
    main_ = newMainThreadProxy("main", 0);
    forever->push_back(main_);
    main_->on("conf", [conf](Json) { return readyFuture(conf); });
    ThreadToken t = main_->createToken(workerName, 0);
    worker_ = newThreadProxy(t.name, t.mainChannel, t.systemChannel, t.eventChannel);
    forever->push_back(worker_);
    // newpkt handlers reply null, and every packet passed to them is appended in arrival order.
    worker_->on("newpkt", [this](Json pkt) {
      received_.push_back(std::move(pkt));
      return readyFuture(Json(nullptr));
    });
    spawn(main_->poll());
    spawn(worker_->poll());
    // The lora thread runs loraMain in a thread of its own, and looks up "main" and the collector
    // through this main proxy.
    main_->createThread("lora", loraMain, 0);
  }

  // Polls the captured output until the line has been counted at least the given number of times,
  // or the deadline (10 s by default) passes.
  bool waitForLine(const std::string& line, size_t times = 1, std::chrono::milliseconds deadline = 10000ms) {
    return runLoopUntil([&] { return out_->count(line) >= times; }, deadline);
  }

  // Each line of the simulator's tx log is one transmission, written as JSON. A missing log gives
  // no lines.
  std::vector<std::string> txLines() const {
    std::vector<std::string> out;
    std::istringstream in(readFile(txLog()));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  std::string txLog() const { return dir_ + "/tx.jsonl"; }

  // Sends one packet and waits until it is on air; the transmitter then
  // stays busy for LGWSIM_TX_BUSY_MS. The loop waits for it to report free
  // for twice the packet's time on air and a second: 1.4 s for this one.
  void putOneOnAir(const LoraWanPacket& pkt = loraPacket({0x60, 0xFF})) {
    worker_->send("lora", "send", toJson(pkt));
    ASSERT_TRUE(runLoopUntil([&] { return txLines().size() == 1; }));
  }

  std::string dir_;
  int port_ = 0;
  std::unique_ptr<StdoutToFile> out_;
  std::shared_ptr<MainThreadProxy> main_;
  std::shared_ptr<ThreadProxy> worker_;
  std::vector<Json> received_;
};

TEST_F(LoraThreadTest, ReceivedPacketsReachTheWorkerInOrder) {
  startLora(sectionDocument());
  ASSERT_TRUE(waitForLine("INFO: concentrator started"));
  // Three datagrams sent to the simulator's receive port, each carrying a hex payload.
  sendDatagram(port_, R"({"payload": "40010203", "rssi": -57.25, "snr": 9.8, "count_us": 3000000000})");
  sendDatagram(port_, R"({"payload": "41"})");
  sendDatagram(port_, R"({"payload": "42"})");
  ASSERT_TRUE(runLoopUntil([&] { return received_.size() >= 3; }));
  ASSERT_EQ(received_.size(), 3u);

  const Json& p = received_[0];
  // Each packet has 16 members, from freq_hz first to payload last. The payload is always 256
  // entries long, while size gives the number of received bytes: 4 for "40010203" and 1 for "42".
  ASSERT_EQ(p.members().size(), 16u);
  EXPECT_EQ(p.members().front().first, "freq_hz");
  EXPECT_EQ(p.members().back().first, "payload");
  EXPECT_EQ(p.at("freq_hz").asInt(), 923200000);
  EXPECT_EQ(p.at("status").asInt(), 0x10);
  // 3000000000 is above the 32-bit signed range, and it arrives intact.
  EXPECT_EQ(p.at("count_us").asInt(), 3000000000LL);
  EXPECT_EQ(p.at("rssi").asFloat(), -57.25);
  // -57.25 is exact in a float, but 9.8 is not. The snr value is therefore compared against 9.8
  // rounded to float.
  EXPECT_EQ(p.at("snr").asFloat(), static_cast<double>(9.8f));
  EXPECT_EQ(p.at("size").asInt(), 4);
  ASSERT_EQ(p.at("payload").size(), 256u);
  EXPECT_EQ(p.at("payload")[0].asInt(), 0x40);
  EXPECT_EQ(p.at("payload")[3].asInt(), 0x03);
  EXPECT_EQ(received_[1].at("payload")[0].asInt(), 0x41);
  EXPECT_EQ(received_[2].at("payload")[0].asInt(), 0x42);
  EXPECT_EQ(received_[2].at("size").asInt(), 1);

  std::vector<std::string> lines = out_->lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("LoRa thread started threadId=[0-9]+"))) << lines[0];
  EXPECT_EQ(out_->count("INFO: radio 0 enabled (type SX1257, center frequency 923600000, RSSI offset -166.0, "
                        "tx enabled true, tx_notch_freq 0"),
            1u);
}

// A packet that cannot be handed over is logged and dropped; the radio goes
// on receiving and serving its actions.
TEST_F(LoraThreadTest, APacketThatCannotBeHandedOverCostsOnlyThatPacket) {
  // The collector is named "observer", so every look-up of "worker" fails. Waiting for exactly i
  // drop lines shows one line per packet.
  startLora(sectionDocument(), "observer");
  ASSERT_TRUE(waitForLine("INFO: concentrator started"));
  const auto dropped = [this] {
    size_t n = 0;
    for (const std::string& l : out_->lines())
      n += l.ends_with(" packet dropped: Cannot find worker [ReceiverNotFoundError]");
    return n;
  };
  for (size_t i = 1; i <= 2; ++i) {
    sendDatagram(port_, R"({"payload": "40"})");
    ASSERT_TRUE(runLoopUntil([&] { return dropped() == i; })) << readFile(out_->path());
  }
  // After the dropped packets, the thread still answers a stop request.
  Future<Json> stopped = worker_->ask("lora", "stop");
  ASSERT_TRUE(runLoopUntil([&] { return stopped.finished(); }));
  EXPECT_FALSE(stopped.failed());
}

TEST_F(LoraThreadTest, QueuedPacketsAreTransmittedInOrderEachAfterTheLast) {
  startLora(sectionDocument());
  ASSERT_TRUE(waitForLine("INFO: concentrator started"));
  auto t0 = std::chrono::steady_clock::now();
  // The transmitter stays busy for 100 ms after each packet, so the second packet has to wait for
  // the first.
  Future<void> a = worker_->send("lora", "send", toJson(loraPacket({0x20, 0x01, 0xAB})));
  Future<void> b = worker_->send("lora", "send", toJson(loraPacket({0x20, 0x02})));
  ASSERT_TRUE(runLoopUntil([&] { return txLines().size() >= 2; }));
  auto elapsed = std::chrono::steady_clock::now() - t0;

  std::vector<std::string> tx = txLines();
  ASSERT_EQ(tx.size(), 2u);
  Json first = Json::parse(tx[0]), second = Json::parse(tx[1]);
  EXPECT_EQ(first.at("payload").asString(), "2001AB");
  EXPECT_EQ(first.at("freq_hz").asInt(), 923200000);
  EXPECT_EQ(first.at("rf_power").asInt(), 14);
  EXPECT_EQ(first.at("datarate").asInt(), 0x10);
  EXPECT_EQ(first.at("invert_pol").asBool(), true);
  EXPECT_EQ(second.at("payload").asString(), "2002");
  // The second waited for the transmitter, busy 100 ms after the first.
  EXPECT_GE(second.at("time_ms").asInt() - first.at("time_ms").asInt(), 100);
  EXPECT_GE(elapsed, 100ms);

  // Each send line is a UTC timestamp with nanoseconds, followed by the payload in hex. The two
  // sends must be logged in queue order.
  std::regex sendLine(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z send (2001AB|2002))");
  std::vector<std::string> sends;
  for (const std::string& l : out_->lines()) {
    std::smatch m;
    if (std::regex_match(l, m, sendLine)) sends.push_back(m[1]);
  }
  EXPECT_EQ(sends, (std::vector<std::string>{"2001AB", "2002"}));
}

TEST_F(LoraThreadTest, RefusedTransmissionsAreLoggedAndDropped) {
  struct Case {
    const char* result;
    const char* line;
  } cases[] = {{"5", "ERROR: Tx failed (5)"}, {"-1", "ERROR: Tx failed"}, {"1", "ERROR: Not allowed (LBT)"}};
  setenv("LGWSIM_SEND_RESULT", cases[0].result, 1);
  startLora(sectionDocument());
  ASSERT_TRUE(waitForLine("INFO: concentrator started"));
  for (size_t i = 0; i < std::size(cases); i++) {
    if (i > 0) {
      // The simulator reads its controls when the concentrator starts.
      setenv("LGWSIM_SEND_RESULT", cases[i].result, 1);
      Future<Json> restarted = worker_->ask("lora", "restart");
      ASSERT_TRUE(runLoopUntil([&] { return restarted.finished(); }));
      EXPECT_TRUE(restarted.read().isNull());
    }
    worker_->send("lora", "send", toJson(loraPacket({0x60})));
    EXPECT_TRUE(waitForLine(cases[i].line)) << cases[i].line;
  }
  // Two restarts give two stops and three starts. A refused packet is never written to the tx log.
  EXPECT_EQ(out_->count("INFO: concentrator stopped"), 2u);
  EXPECT_EQ(out_->count("INFO: concentrator started"), 3u);
  // The loop goes on receiving.
  sendDatagram(port_, R"({"payload": "AA"})");
  EXPECT_TRUE(runLoopUntil([&] { return received_.size() == 1; }));
  EXPECT_TRUE(txLines().empty());
}

TEST_F(LoraThreadTest, UnreadableSendAndReloadPayloadsAreTakenByTheirHandlers) {
  startLora(sectionDocument());
  ASSERT_TRUE(waitForLine("INFO: concentrator started"));
  // A packet with no "cr" field and a plain string are both refused by the send handler. Each
  // reload document is refused as well: one because of the radio type's letter case, one for
  // lacking SX1301_conf.
  Json noCr = toJson(loraPacket({1}));
  noCr.erase("cr");
  worker_->send("lora", "send", noCr);
  worker_->send("lora", "send", Json("not a packet"));
  Json badRadio = sectionDocument();
  badRadio.at("SX1301_conf").at("radio_0").set("type", "sx1257");
  worker_->send("lora", "reload", badRadio);
  worker_->send("lora", "reload", Json::object());
  // Only this last valid packet reaches the air, which shows that none of the errors before it
  // stopped the thread.
  worker_->send("lora", "send", toJson(loraPacket({2})));
  ASSERT_TRUE(runLoopUntil([&] { return txLines().size() == 1; }));
  EXPECT_EQ(Json::parse(txLines()[0]).at("payload").asString(), "02");
  EXPECT_TRUE(waitForLine("packet not queued: key not found: .cr [KeyError]"));
  EXPECT_TRUE(waitForLine("invalid radio type: sx1257 (should be SX1255 or SX1257)"));
  EXPECT_TRUE(waitForLine("ERROR: field SX1301_conf is requried"));

  // The configuration in force is still the first one: a restart applies it.
  Future<Json> restarted = worker_->ask("lora", "restart");
  ASSERT_TRUE(runLoopUntil([&] { return restarted.finished(); }));
  EXPECT_FALSE(restarted.failed());
  // A second start in total means that the restart ran with the first configuration, which failed
  // nothing.
  EXPECT_EQ(out_->count("INFO: concentrator started"), 2u);
}

TEST_F(LoraThreadTest, SendWhileStoppedWaitsForTheNextStart) {
  startLora(sectionDocument());
  ASSERT_TRUE(waitForLine("INFO: concentrator started"));
  Future<Json> stopped = worker_->ask("lora", "stop");
  ASSERT_TRUE(runLoopUntil([&] { return stopped.finished(); }));
  // The packet is sent while the concentrator is stopped, and it is kept until the restart starts
  // it again.
  worker_->send("lora", "send", toJson(loraPacket({7})));
  Future<Json> restarted = worker_->ask("lora", "restart");
  ASSERT_TRUE(runLoopUntil([&] { return restarted.finished(); }));
  // Nothing could be sent before the restart started the concentrator.
  ASSERT_TRUE(runLoopUntil([&] { return txLines().size() == 1; }));
  EXPECT_EQ(Json::parse(txLines()[0]).at("payload").asString(), "07");
}

TEST_F(LoraThreadTest, ReceiveErrorsAreLoggedWithoutSpinning) {
  // The simulator fails the first three receives. Each failure is logged, followed by a pause
  // before the next try.
  setenv("LGWSIM_RECV_FAILS", "3", 1);
  auto t0 = std::chrono::steady_clock::now();
  startLora(sectionDocument());
  ASSERT_TRUE(waitForLine("failed to fetch packets, restarting", 3));
  // Three failures are at least two pauses apart.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
  sendDatagram(port_, R"({"payload": "BB"})");
  EXPECT_TRUE(runLoopUntil([&] { return received_.size() == 1; }));
  // Once the failures are used up, receiving works and no further failure line appears.
  EXPECT_EQ(out_->count("failed to fetch packets, restarting"), 3u);
}

TEST_F(LoraThreadTest, FailedStartIsRetriedAfterAResetOfTheConfiguredPin) {
  // The first start fails. The gpio22 directory stands in for the pin's sysfs entry in the GPIO
  // directory set up by SetUp.
  setenv("LGWSIM_START_FAILS", "1", 1);
  ASSERT_EQ(::mkdir((dir_ + "/gpio22").c_str(), 0700), 0);
  startLora(sectionDocument(22));
  // The 15 s deadline covers the 3 s retry delay. The files written show pin 22 being exported,
  // driven to 0 and unexported.
  ASSERT_TRUE(waitForLine("INFO: concentrator started", 1, 15000ms));
  std::vector<std::string> lines = out_->lines();
  auto failed = std::find(lines.begin(), lines.end(), "ERROR: failed to start concentrator. Retry in 3 seconds...");
  auto started = std::find(lines.begin(), lines.end(), "INFO: concentrator started");
  EXPECT_LT(failed, started);
  EXPECT_EQ(readFile(dir_ + "/export"), "22");
  EXPECT_EQ(readFile(dir_ + "/gpio22/value"), "0");
  EXPECT_EQ(readFile(dir_ + "/unexport"), "22");
}

TEST_F(LoraThreadTest, AFullQueueRefusesAskedSendsAndDropsOneWayOnes) {
  // With 2000 ms of busy time and a 2.8 s packet on air, the queue cannot drain while the asks
  // arrive.
  setenv("LGWSIM_TX_BUSY_MS", "2000", 1);
  startLora(sectionDocument());
  ASSERT_TRUE(waitForLine("INFO: concentrator started"));
  // 2.8 s on air (SF12, 64 bytes): the loop waits for the transmitter to
  // report free for longer than this test takes.
  LoraWanPacket slow = loraPacket(std::vector<uint8_t>(64, 0x60));
  slow.lora().sf = SF_12;
  ASSERT_NO_FATAL_FAILURE(putOneOnAir(slow));
  std::vector<Future<Json>> asked;
  // kTxQueueLimit+2 asks are sent. The first kTxQueueLimit are accepted with a null reply, and the
  // last two fail with "transmit queue full".
  for (int i = 0; i < static_cast<int>(kTxQueueLimit) + 2; i++)
    asked.push_back(worker_->ask("lora", "send", toJson(loraPacket({0x60, static_cast<uint8_t>(i)}))));
  ASSERT_TRUE(runLoopUntil([&] { return asked.back().finished(); }));
  for (size_t i = 0; i < asked.size(); i++) {
    ASSERT_TRUE(asked[i].finished());
    if (i < kTxQueueLimit) {
      EXPECT_TRUE(asked[i].read().isNull()) << i;
      continue;
    }
    ASSERT_TRUE(asked[i].failed()) << i;
    try {
      asked[i].read();
    } catch (const ResponseError& e) {
      EXPECT_EQ(e.errorText, "transmit queue full");
    }
  }
  // One-way, the same refusal is logged and the process goes on.
  worker_->send("lora", "send", toJson(loraPacket({0x60, 0xEE})));
  EXPECT_TRUE(waitForLine("ERROR: transmit queue full, packet dropped"));
  // An unreadable packet asked for fails with its reading error.
  Future<Json> bad = worker_->ask("lora", "send", Json("not a packet"));
  ASSERT_TRUE(runLoopUntil([&] { return bad.finished(); }));
  EXPECT_TRUE(bad.failed());
  // Only the packet put on air ever reached the tx log.
  EXPECT_EQ(txLines().size(), 1u);
}

// A transmitter that never reports free again holds later downlinks back for
// the packet's allowance only: twice its time on air (207 ms) and a second.
TEST_F(LoraThreadTest, ATransmitterThatStaysBusyIsGivenUpOnAfterItsAllowance) {
  // The simulated transmitter stays busy for an hour, so only the allowance lets the second packet
  // go out.
  setenv("LGWSIM_TX_BUSY_MS", "3600000", 1);
  startLora(sectionDocument());
  ASSERT_TRUE(waitForLine("INFO: concentrator started"));
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(putOneOnAir());
  worker_->send("lora", "send", toJson(loraPacket({0x60, 0x01})));
  ASSERT_TRUE(runLoopUntil([&] { return txLines().size() == 2; }));
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 1413ms);
  // The give-up is logged once, with the allowance in milliseconds.
  EXPECT_EQ(out_->count("ERROR: transmitter still busy after 1413 ms, sending goes on"), 1u);
}

TEST_F(LoraThreadTest, JoinAcceptsGoAheadOfQueuedDownlinksAndAreNotRefusedByTheirBound) {
  setenv("LGWSIM_TX_BUSY_MS", "150", 1);
  startLora(sectionDocument());
  ASSERT_TRUE(waitForLine("INFO: concentrator started"));
  // While the first packet holds the transmitter, the queue is filled to its limit with 0x60
  // packets, and two 0x20 packets follow.
  ASSERT_NO_FATAL_FAILURE(putOneOnAir());
  for (int i = 0; i < static_cast<int>(kTxQueueLimit); i++)
    worker_->send("lora", "send", toJson(loraPacket({0x60, static_cast<uint8_t>(i)})));
  worker_->send("lora", "send", toJson(loraPacket({0x20, 0x01})));
  worker_->send("lora", "send", toJson(loraPacket({0x20, 0x02})));
  ASSERT_TRUE(runLoopUntil([&] { return txLines().size() >= 4; }));
  std::vector<std::string> sent;
  for (const std::string& l : txLines()) sent.push_back(Json::parse(l).at("payload").asString());
  // Both 0x20 packets go out ahead of the earlier queued 0x60 ones, in their own order. Neither
  // was dropped, although the queue was full.
  EXPECT_EQ(std::vector<std::string>(sent.begin(), sent.begin() + 4),
            (std::vector<std::string>{"60FF", "2001", "2002", "6000"}));
  EXPECT_EQ(out_->count("ERROR: transmit queue full, packet dropped"), 0u);
}

TEST_F(LoraThreadTest, PacketsAreReceivedWhileQueuedPacketsWaitForTheTransmitter) {
  setenv("LGWSIM_TX_BUSY_MS", "300", 1);
  startLora(sectionDocument());
  ASSERT_TRUE(waitForLine("INFO: concentrator started"));
  // Eight packets at 300 ms of busy time each hold the transmitter for about 2.4 s.
  for (int i = 0; i < 8; i++) worker_->send("lora", "send", toJson(loraPacket({0x60, static_cast<uint8_t>(i)})));
  ASSERT_TRUE(runLoopUntil([&] { return txLines().size() >= 1; }));
  // The datagram is sent once the first packet is on air. Receiving it while at most three have
  // been sent shows that receiving does not wait for the queue.
  sendDatagram(port_, R"({"payload": "CC"})");
  ASSERT_TRUE(runLoopUntil([&] { return received_.size() == 1; }));
  // Received while the queue still held most of the eight (2.4 s on air).
  EXPECT_LE(txLines().size(), 3u);
}

}  // namespace
}  // namespace velmarond
