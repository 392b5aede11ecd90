// WebSocket frames as a test client writes and reads them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tanvexo/http_test_client.hpp"

namespace velmarond::testing::ws {

constexpr uint8_t kText = 1;
constexpr uint8_t kBinary = 2;
constexpr uint8_t kContinuation = 0;
constexpr uint8_t kClose = 8;
constexpr uint8_t kPing = 9;
constexpr uint8_t kPong = 10;

struct Frame {
  uint8_t opcode;
  std::string payload;
};

// The head of a masked client frame announcing a payload of `length`
// bytes; fin false leaves the message open for continuation frames.
inline std::string clientFrameHead(uint8_t opcode, uint64_t length, bool fin = true) {
  std::string f;
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  if (length < 126) {
    f.push_back(static_cast<char>(0x80 | length));
  } else if (length <= 0xFFFF) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(length >> 8));
    f.push_back(static_cast<char>(length & 0xFF));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>((length >> shift) & 0xFF));
  }
  f.append("\x12\x34\x56\x78", 4);
  return f;
}

// A client frame: always masked.
inline std::string clientFrame(uint8_t opcode, const std::string& payload, bool fin = true) {
  std::string f = clientFrameHead(opcode, payload.size(), fin);
  const char mask[4] = {0x12, 0x34, 0x56, 0x78};
  for (size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return f;
}

// The close code of a close frame's payload; 0 when it carries none.
inline int closeCode(const Frame& frame) {
  if (frame.payload.size() < 2) return 0;
  return (static_cast<uint8_t>(frame.payload[0]) << 8) | static_cast<uint8_t>(frame.payload[1]);
}

// The next server frame (unmasked, lengths up to 16 bits).
inline std::optional<Frame> readFrame(RawClient& client,
                                      std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
  auto head = client.bytes(2, deadline);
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
    "Host: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

}  // namespace velmarond::testing::ws
