// Shared by the tests that drive the simulated concentrator library: its
// control variables and the UDP side of its receive port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <string>

namespace velmarond::testing {

inline const char* const kSimControls[] = {"LGWSIM_RX_PORT",     "LGWSIM_TX_LOG",      "LGWSIM_TX_BUSY_MS",
                                           "LGWSIM_START_FAILS", "LGWSIM_SEND_RESULT", "LGWSIM_RECV_FAILS",
                                           "LGWSIM_FLOOD",       "LGWSIM_DEMO"};

inline void unsetSimControls() {
  for (const char* name : kSimControls) unsetenv(name);
}

// A UDP port on 127.0.0.1 that was free a moment ago. It is taken below the
// kernel's ephemeral range (32768 and up by default), at random: tests
// running beside this one open sockets without a port of their own all the
// time, and the kernel numbers those from that range, so one of them could
// take a port picked there before the simulated library binds it.
inline int freeUdpPort() {
  static std::mt19937 pick{std::random_device{}()};
  std::uniform_int_distribution<int> below(20000, 32767);
  for (int attempt = 0;; attempt++) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // After many taken ports, one the kernel chooses.
    addr.sin_port = attempt < 100 ? htons(static_cast<uint16_t>(below(pick))) : 0;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    if (bound) return ntohs(addr.sin_port);
  }
}

inline void sendDatagram(int port, const std::string& text) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::close(fd);
}

}  // namespace velmarond::testing
