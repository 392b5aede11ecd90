// A simulated concentrator library: the ten entry points of libloragw with
// the same records, driven by environment variables instead of a radio.
//
//   LGWSIM_RX_PORT      UDP port on 127.0.0.1; each datagram is one received
//                       packet as a JSON object ("payload" in hex, required).
//   LGWSIM_TX_LOG       file that gets one JSON line per accepted lgw_send.
//   LGWSIM_TX_BUSY_MS   how long the transmitter stays busy after a send (30).
//   LGWSIM_START_FAILS  the first n lgw_start calls fail.
//   LGWSIM_SEND_RESULT  every lgw_send returns this value.
//   LGWSIM_RECV_FAILS   the next n lgw_receive calls return -1.
//   LGWSIM_FLOOD        n distinct synthetic packets, as fast as asked for.
//   LGWSIM_FLOOD_AFTER_MS  the flood begins this long after lgw_start (0).
//   LGWSIM_DEMO         1: a few lifelike synthetic packets per second.
//
// The variables are read at every lgw_start, so one process can change them
// between starts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "json/json.hpp"
#include "log.hpp"
#include "lorawan/lorawan_utils.hpp"
#include "sx1301/sx1301_hal.hpp"

// Gives the entry points C linkage and default visibility, so a loader finds them by their plain
// lgw_* names rather than mangled C++ names.
#define LGWSIM_EXPORT extern "C" __attribute__((visibility("default")))

using namespace velmarond;

namespace {

using Clock = std::chrono::steady_clock;

// Return codes of the entry points, and the two status codes lgw_status writes while the simulator
// is stopped and while a send's busy time lasts.
constexpr int32_t OK = 0;
constexpr int32_t ERR = -1;
constexpr uint8_t TX_OFF = 1;
constexpr uint8_t TX_EMITTING = 3;

// All simulator state. mu guards every field except rxStop, which is atomic because the listener
// thread reads it outside the lock.
struct Sim {
  std::mutex mu;
  bool started = false;
  Clock::time_point startTime;
  std::deque<DriverRxPacket> rxQueue;

  // Controls, read at each start.
  std::string txLogPath;
  int64_t txBusyMs = 30;
  // When set, every lgw_send returns this value instead of logging the packet; it is cleared at
  // each start.
  std::optional<int64_t> sendResult;
  int64_t recvFailsLeft = 0;
  // Synthetic packets still to hand out; floodSeq numbers them and also supplies the demo frames'
  // frame counters.
  int64_t floodLeft = 0;
  Clock::time_point floodFrom;
  uint64_t floodSeq = 0;
  bool demo = false;
  Clock::time_point nextDemo;
  // Seeded with a constant and never reseeded, so demo traffic follows the same sequence in each
  // process and carries on across restarts.
  std::mt19937 rng{12345};

  // The last text seen for LGWSIM_START_FAILS. The count is re-armed only when this text changes,
  // so n failures happen once per value rather than once per start.
  std::optional<std::string> startFailsText;
  int64_t startFailsLeft = 0;

  Clock::time_point txBusyUntil;

  // -1 while no listener socket is open; closeRxPort uses this to tell.
  int rxFd = -1;
  std::thread rxThread;
  std::atomic<bool> rxStop{false};
};

// Never destroyed: a listener thread may still run when the process exits.
Sim& sim() {
  static Sim* s = new Sim;
  return *s;
}

void simError(const std::string& text) { errLine("lgwsim: " + text); }

// Tells an unset variable (nullopt) apart from one set to an empty string.
std::optional<std::string> envText(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// An integer variable; def when unset, empty or unreadable (reported).
int64_t envInt(const char* name, int64_t def) {
  auto text = envText(name);
  if (!text || text->empty()) return def;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(text->c_str(), &end, 10);
  if (errno != 0 || *end != '\0') {
    simError(std::string("ignoring ") + name + "=" + *text + " (not an integer)");
    return def;
  }
  return v;
}

// Keeps only the low 32 bits of the microseconds since start, so the value wraps after 2^32 µs,
// about 71.6 minutes.
uint32_t microsSinceStart(const Sim& s) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - s.startTime).count();
  return static_cast<uint32_t>(us);
}

// The whole record, payload included, is zeroed first. Fields a datagram leaves out therefore keep
// these values, and the bytes past size stay zero.
DriverRxPacket defaultPacket(const Sim& s) {
  DriverRxPacket p;
  std::memset(&p, 0, sizeof p);
  p.freq_hz = 923200000;
  p.if_chain = 0;
  p.status = STAT_CRC_OK;
  p.count_us = microsSinceStart(s);
  p.rf_chain = 0;
  p.modulation = MOD_LORA;
  p.bandwidth = 3;
  p.datarate = 0x10;
  p.coderate = 1;
  p.rssi = -57.0f;
  p.snr = 9.5f;
  p.snr_min = 8.0f;
  p.snr_max = 11.0f;
  p.crc = 0;
  return p;
}

// An absent key leaves out untouched. A non-integer, or a value outside T's range, throws. For
// example, "if_chain": 300 into a uint8_t fails because 300 > 255.
template <class T>
void readIntField(const Json& o, const char* key, T& out) {
  const Json* v = o.find(key);
  if (!v) return;
  if (!v->isInt()) throw ValueError(std::string("\"") + key + "\" is not an integer");
  int64_t x = v->asInt();
  if (x < std::numeric_limits<T>::min() || x > static_cast<int64_t>(std::numeric_limits<T>::max()))
    throw ValueError(std::string("\"") + key + "\" is out of range: " + std::to_string(x));
  out = static_cast<T>(x);
}

// Accepts either JSON integers or floats, then narrows the value to float.
void readFloatField(const Json& o, const char* key, float& out) {
  const Json* v = o.find(key);
  if (!v) return;
  if (!v->isInt() && !v->isFloat()) throw ValueError(std::string("\"") + key + "\" is not a number");
  out = static_cast<float>(v->getFloat());
}

// One datagram to one received packet; ValueError when it cannot be read.
DriverRxPacket parseDatagram(const Sim& s, std::string_view text) {
  Json o = Json::parse(text);
  if (!o.isObject()) throw ValueError("not a JSON object");
  const Json* payload = o.find("payload");
  if (!payload) throw ValueError("\"payload\" is missing");
  if (!payload->isString()) throw ValueError("\"payload\" is not a string");
  const std::string& hex = payload->asString();
  if (hex.size() % 2 != 0) throw ValueError("\"payload\" has an odd number of hex digits");
  if (hex.size() / 2 > 256) throw ValueError("\"payload\" is longer than 256 bytes");

  DriverRxPacket p = defaultPacket(s);
  parseHexInto(hex, p.payload, hex.size() / 2);
  p.size = static_cast<uint16_t>(hex.size() / 2);
  readIntField(o, "freq_hz", p.freq_hz);
  readIntField(o, "if_chain", p.if_chain);
  readIntField(o, "status", p.status);
  readIntField(o, "count_us", p.count_us);
  readIntField(o, "rf_chain", p.rf_chain);
  readIntField(o, "modulation", p.modulation);
  readIntField(o, "bandwidth", p.bandwidth);
  readIntField(o, "datarate", p.datarate);
  readIntField(o, "coderate", p.coderate);
  readFloatField(o, "rssi", p.rssi);
  readFloatField(o, "snr", p.snr);
  readFloatField(o, "snr_min", p.snr_min);
  readFloatField(o, "snr_max", p.snr_max);
  readIntField(o, "crc", p.crc);
  return p;
}

// The 50 ms poll timeout lets the loop see rxStop within about that long even when nothing
// arrives. The 64 KiB buffer holds any UDP datagram, and failed recv calls are skipped silently.
void rxLoop(int fd) {
  Sim& s = sim();
  std::vector<char> buf(65536);
  while (!s.rxStop.load()) {
    pollfd pfd{fd, POLLIN, 0};
    int r = ::poll(&pfd, 1, 50);
    if (r <= 0) continue;
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) continue;
    // The lock is taken only after a datagram is in hand, so waiting on the socket never blocks
    // the entry points. Unreadable datagrams are reported and dropped, and the queue is left as it
    // was.
    std::lock_guard<std::mutex> lock(s.mu);
    try {
      s.rxQueue.push_back(parseDatagram(s, std::string_view(buf.data(), static_cast<size_t>(n))));
    } catch (const std::exception& e) {
      simError(std::string("skipping unreadable packet datagram: ") + e.what());
    }
  }
}

// Binds the listener; false (reported) when it cannot.
bool openRxPort(Sim& s, int64_t port) {
  if (port <= 0 || port > 65535) {
    simError("LGWSIM_RX_PORT must be a port number 1-65535, not " + std::to_string(port));
    return false;
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    simError(std::string("cannot open a UDP socket: ") + std::strerror(errno));
    return false;
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    simError("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno));
    ::close(fd);
    return false;
  }
  s.rxFd = fd;
  // Cleared before the thread starts, because an earlier stop left it true and would end the new
  // listener at once.
  s.rxStop = false;
  s.rxThread = std::thread(rxLoop, fd);
  return true;
}

// The listener notices rxStop within one poll timeout. The socket is closed only after the join,
// so the thread never polls a closed descriptor.
void closeRxPort(Sim& s) {
  if (s.rxFd < 0) return;
  s.rxStop = true;
  if (s.rxThread.joinable()) s.rxThread.join();
  ::close(s.rxFd);
  s.rxFd = -1;
}

// Writes the 64-bit sequence number little-endian into bytes 1 to 8, so the packets of one flood
// differ. For example, seq 0x0102 puts 0x02 in byte 1 and 0x01 in byte 2; bytes 9 to 19 are a
// fixed pattern.
DriverRxPacket floodPacket(Sim& s) {
  DriverRxPacket p = defaultPacket(s);
  uint64_t seq = s.floodSeq++;
  p.payload[0] = 0x40;  // unconfirmed data up
  for (int i = 0; i < 8; i++) p.payload[1 + i] = static_cast<uint8_t>(seq >> (8 * i));
  for (int i = 9; i < 20; i++) p.payload[i] = static_cast<uint8_t>(i * 17);
  p.size = 20;
  return p;
}

// Lifelike traffic: channels of a 923 MHz plan, all spreading factors, a
// spread of signal levels, some bad CRCs, door-sensor frames and LoRaWAN
// uplinks and join requests.
DriverRxPacket demoPacket(Sim& s) {
  static const uint32_t channels[] = {923200000, 923400000, 922200000, 922400000,
                                      922600000, 922800000, 923000000, 922000000};
  auto rnd = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(s.rng); };
  DriverRxPacket p = defaultPacket(s);
  int chan = rnd(0, 7);
  p.freq_hz = channels[chan];
  p.if_chain = static_cast<uint8_t>(chan);
  // The first four channels go to RF chain 0 and the rest to chain 1.
  p.rf_chain = static_cast<uint8_t>(chan < 4 ? 0 : 1);
  int sf = rnd(7, 12);
  // SF7 gives 0x02 and each step up doubles it, so SF12 gives 0x40.
  p.datarate = static_cast<uint32_t>(0x02 << (sf - 7));
  p.coderate = 1;
  p.rssi = static_cast<float>(rnd(-1250, -450)) / 10.0f;
  p.snr = static_cast<float>(rnd(-150, 120)) / 10.0f;
  p.snr_min = p.snr - static_cast<float>(rnd(5, 30)) / 10.0f;
  p.snr_max = p.snr + static_cast<float>(rnd(5, 30)) / 10.0f;
  p.crc = static_cast<uint16_t>(rnd(0, 0xFFFF));

  // Draws from 0 to 9: 0-3 gives a door frame (40%), 4-8 a data uplink (50%) and 9 a join request
  // (10%).
  int kind = rnd(0, 9);
  if (kind < 4) {
    // Door sensor: a bare 6-byte frame.
    for (int i = 0; i < 6; i++) p.payload[i] = static_cast<uint8_t>(rnd(0, 255));
    p.size = 6;
  } else if (kind < 9) {
    // Unconfirmed data up from one of a few devices.
    static const uint8_t devAddrs[3][4] = {{0x01, 0x20, 0x04, 0x26}, {0x9A, 0x33, 0x0B, 0x26}, {0x44, 0x10, 0xC0, 0x01}};
    const uint8_t* addr = devAddrs[rnd(0, 2)];
    // n+4 random bytes follow the port byte, so these frames are 15 to 25 bytes long.
    int n = rnd(2, 12);
    p.payload[0] = 0x40;
    std::memcpy(p.payload + 1, addr, 4);
    p.payload[5] = 0x00;
    // Takes the low 16 bits of the counter shared with the flood, written little-endian in bytes 6
    // and 7.
    uint16_t fcnt = static_cast<uint16_t>(s.floodSeq++);
    p.payload[6] = static_cast<uint8_t>(fcnt);
    p.payload[7] = static_cast<uint8_t>(fcnt >> 8);
    p.payload[8] = static_cast<uint8_t>(rnd(1, 10));
    for (int i = 0; i < n + 4; i++) p.payload[9 + i] = static_cast<uint8_t>(rnd(0, 255));
    p.size = static_cast<uint16_t>(9 + n + 4);
  } else {
    // Join request: MHDR, AppEUI, DevEUI, DevNonce, MIC.
    p.payload[0] = 0x00;
    for (int i = 1; i < 23; i++) p.payload[i] = static_cast<uint8_t>(rnd(0, 255));
    p.size = 23;
  }
  // One packet in ten is marked with a bad CRC, whatever its kind.
  if (rnd(0, 9) == 0) p.status = STAT_CRC_BAD;
  return p;
}

// The hex payload is capped at 256 bytes while "size" records the raw value. nowTimestamp is
// divided by 10^6 to give milliseconds. The file is reopened in append mode for each line. If it
// cannot be opened, the failure is reported and the send still counts as accepted.
void appendTxLog(const std::string& path, const lgw_pkt_tx_s& pkt) {
  size_t size = pkt.size > 256 ? 256 : pkt.size;
  const int64_t timeMs = velmarond::nowTimestamp() / 1000000;
  Json line = Json::object({
      {"freq_hz", pkt.freq_hz},
      {"tx_mode", pkt.tx_mode},
      {"count_us", pkt.count_us},
      {"rf_chain", pkt.rf_chain},
      {"rf_power", pkt.rf_power},
      {"modulation", pkt.modulation},
      {"bandwidth", pkt.bandwidth},
      {"datarate", pkt.datarate},
      {"coderate", pkt.coderate},
      {"invert_pol", pkt.invert_pol},
      {"f_dev", pkt.f_dev},
      {"preamble", pkt.preamble},
      {"no_crc", pkt.no_crc},
      {"no_header", pkt.no_header},
      {"size", pkt.size},
      {"payload", toHex(ByteView(pkt.payload, size))},
      {"time_ms", static_cast<int64_t>(timeMs)},
  });
  std::ofstream out(path, std::ios::app | std::ios::binary);
  if (!out) {
    simError("cannot write LGWSIM_TX_LOG file " + path);
    return;
  }
  out << line.toCompact() << '\n';
}

}  // namespace

// The configuration setters ignore their record. They only refuse calls made while started, plus
// out-of-range indices: rf chains 0-1, if chains 0-9, and gain tables of at most 16 entries that
// are not null.
LGWSIM_EXPORT int32_t lgw_board_setconf(DriverBoardConf) {
  Sim& s = sim();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.started ? ERR : OK;
}

LGWSIM_EXPORT int32_t lgw_lbt_setconf(DriverLbtConf) {
  Sim& s = sim();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.started ? ERR : OK;
}

LGWSIM_EXPORT int32_t lgw_rxrf_setconf(uint8_t rfChain, DriverRfConf) {
  Sim& s = sim();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.started || rfChain > 1 ? ERR : OK;
}

LGWSIM_EXPORT int32_t lgw_rxif_setconf(uint8_t ifChain, DriverIfConf) {
  Sim& s = sim();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.started || ifChain > 9 ? ERR : OK;
}

LGWSIM_EXPORT int32_t lgw_txgain_setconf(DriverTxGainLut* lut) {
  Sim& s = sim();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.started || !lut || lut->size > 16 ? ERR : OK;
}

// A start while already started fails. A start lost to LGWSIM_START_FAILS returns before anything
// else is read, so the previous settings stay in place.
LGWSIM_EXPORT int32_t lgw_start() {
  Sim& s = sim();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.started) return ERR;

  // The failure count is armed again whenever its value changes.
  auto failsText = envText("LGWSIM_START_FAILS");
  // For example, LGWSIM_START_FAILS=2 makes the next two starts fail and the third succeed.
  // Leaving it at "2" keeps the count at zero, while changing it to "3" arms three more failures.
  if (failsText != s.startFailsText) {
    s.startFailsText = failsText;
    s.startFailsLeft = envInt("LGWSIM_START_FAILS", 0);
  }
  if (s.startFailsLeft > 0) {
    s.startFailsLeft--;
    return ERR;
  }

  s.txLogPath = envText("LGWSIM_TX_LOG").value_or("");
  s.txBusyMs = envInt("LGWSIM_TX_BUSY_MS", 30);
  s.sendResult.reset();
  // Only a non-empty value sets a send result. An unreadable one becomes 0, which equals OK.
  if (auto r = envText("LGWSIM_SEND_RESULT"); r && !r->empty()) s.sendResult = envInt("LGWSIM_SEND_RESULT", 0);
  s.recvFailsLeft = envInt("LGWSIM_RECV_FAILS", 0);
  s.floodLeft = envInt("LGWSIM_FLOOD", 0);
  s.demo = envInt("LGWSIM_DEMO", 0) == 1;
  s.rxQueue.clear();
  s.startTime = Clock::now();
  s.floodFrom = s.startTime + std::chrono::milliseconds(envInt("LGWSIM_FLOOD_AFTER_MS", 0));
  s.nextDemo = s.startTime;
  s.txBusyUntil = s.startTime;

  if (auto port = envText("LGWSIM_RX_PORT"); port && !port->empty()) {
    // If the port cannot be opened, started stays false, so a later lgw_start tries again with
    // fresh variables.
    if (!openRxPort(s, envInt("LGWSIM_RX_PORT", 0))) return ERR;
  }
  s.started = true;
  return OK;
}

LGWSIM_EXPORT int32_t lgw_stop() {
  Sim& s = sim();
  // Returns OK even when not started.
  std::unique_lock<std::mutex> lock(s.mu);
  s.started = false;
  s.rxQueue.clear();
  lock.unlock();
  // The listener takes the lock for each datagram: join it unlocked.
  closeRxPort(s);
  return OK;
}

// Fills pkts in a fixed order: queued datagrams first, then flood packets once floodFrom has
// passed, then at most one demo packet. It returns the count, which is 0 when maxCount is 0.
// Forced failures are used up only by calls made while started with a non-null array.
LGWSIM_EXPORT int32_t lgw_receive(uint8_t maxCount, DriverRxPacket* pkts) {
  Sim& s = sim();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.started || !pkts) return ERR;
  if (s.recvFailsLeft > 0) {
    s.recvFailsLeft--;
    return ERR;
  }
  int n = 0;
  while (n < maxCount && !s.rxQueue.empty()) {
    pkts[n++] = s.rxQueue.front();
    s.rxQueue.pop_front();
  }
  while (n < maxCount && s.floodLeft > 0 && Clock::now() >= s.floodFrom) {
    pkts[n++] = floodPacket(s);
    s.floodLeft--;
  }
  if (n < maxCount && s.demo && Clock::now() >= s.nextDemo) {
    pkts[n++] = demoPacket(s);
    // The next demo packet becomes due 150 to 700 ms later, drawn from the shared generator.
    s.nextDemo = Clock::now() + std::chrono::milliseconds(std::uniform_int_distribution<int>(150, 700)(s.rng));
  }
  return n;
}

LGWSIM_EXPORT int32_t lgw_send(lgw_pkt_tx_s pkt) {
  Sim& s = sim();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.started) return ERR;
  int64_t result = s.sendResult.value_or(OK);
  // A forced result other than OK is returned narrowed to int32_t; nothing is logged and the
  // transmitter does not become busy.
  if (result != OK) return static_cast<int32_t>(result);
  if (!s.txLogPath.empty()) appendTxLog(s.txLogPath, pkt);
  s.txBusyUntil = Clock::now() + std::chrono::milliseconds(s.txBusyMs);
  return OK;
}

LGWSIM_EXPORT int32_t lgw_status(uint8_t select, uint8_t* code) {
  Sim& s = sim();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!code) return ERR;
  // Only the transmit status is supported. Any other selector gets 0 and a failure.
  if (select != TX_STATUS_SELECT) {
    *code = 0;
    return ERR;
  }
  if (!s.started)
    *code = TX_OFF;
  else if (Clock::now() < s.txBusyUntil)
    *code = TX_EMITTING;
  else
    *code = TX_FREE;
  return OK;
}
