// WebSocket frames as a test client writes and reads them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tanvexo/http_test_client.hpp"

namespace velmarond::testing::ws {

constexpr uint8_t kText = 1;
constexpr uint8_t kBinary = 2;
constexpr uint8_t kClose = 8;

struct Frame {
  uint8_t opcode;
  std::string payload;
};

// A client frame: always masked.
inline std::string clientFrame(uint8_t opcode, const std::string& payload) {
  std::string f;
  f.push_back(static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(0x80 | payload.size()));
  } else {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xFF));
  }
  const char mask[4] = {0x12, 0x34, 0x56, 0x78};
  f.append(mask, 4);
  for (size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return f;
}

// The next server frame (unmasked, lengths up to 16 bits).
inline std::optional<Frame> readFrame(RawClient& client) {
  auto head = client.bytes(2);
  if (!head) return std::nullopt;
  uint8_t opcode = static_cast<uint8_t>((*head)[0]) & 0x0F;
  size_t len = static_cast<uint8_t>((*head)[1]) & 0x7F;
  if (len == 126) {
    auto ext = client.bytes(2);
    if (!ext) return std::nullopt;
    len = (static_cast<uint8_t>((*ext)[0]) << 8) | static_cast<uint8_t>((*ext)[1]);
  }
  auto payload = client.bytes(len);
  if (!payload) return std::nullopt;
  return Frame{opcode, *payload};
}

inline const char* const kUpgrade =
    "Host: t\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

}  // namespace velmarond::testing::ws
