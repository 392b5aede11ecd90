// A fixed-size byte buffer for assembling datagrams by positioned,
// bounds-checked writes, cut to length by a view.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "errors.hpp"

namespace velmarond {

class WriteBufferError : public CatchableError {
 public:
  using CatchableError::CatchableError;
};

class WriteBufferOutOfBoundError : public WriteBufferError {
 public:
  using WriteBufferError::WriteBufferError;
};

// Standard padded Base64 (RFC 4648 alphabet), no line breaks.
std::string base64(std::span<const uint8_t> data);

class WriteBuffer;
using WriteBufferRef = std::shared_ptr<WriteBuffer>;

// An owning buffer of size bytes (not initialised); RangeError when negative.
WriteBufferRef newWriteBuffer(int64_t size);
// A view of size bytes starting at data, keeping parent alive.
WriteBufferRef newWriteBuffer(int64_t size, WriteBufferRef parent, uint8_t* data);

class WriteBuffer {
 public:
  WriteBuffer(int64_t length, WriteBufferRef parentBuffer, uint8_t* bytes, std::unique_ptr<uint8_t[]> owned)
      : parent(std::move(parentBuffer)), size(length), data(bytes), owned_(std::move(owned)) {}

  const WriteBufferRef parent;  // none: the buffer owns its bytes
  const int64_t size;
  uint8_t* const data;

  void write(int64_t pos, uint8_t byte);
  // Two bytes, least significant first.
  void writeLittle(int64_t pos, uint16_t value);
  // Checks each position just before storing its byte: a write that runs
  // past the end stores what fits, then fails.
  void write(int64_t pos, const std::array<uint8_t, 8>& bytes);
  void write(int64_t pos, std::string_view text);
  void write(int64_t pos, const void* src, size_t len);

  // The address of byte i.
  uint8_t* pos(int64_t i) const;
  uint8_t& operator[](int64_t i) const { return *pos(i); }

  // The view of bytes start..end, both included.
  WriteBufferRef range(int64_t start, int64_t end);

  // Exactly size bytes, byte for byte.
  std::string toString() const;
  // Standard padded Base64, no line breaks.
  std::string base64() const;
  std::string b64() const { return base64(); }

 private:
  void checkWrite(int64_t pos, int64_t len) const;
  std::unique_ptr<uint8_t[]> owned_;
  WriteBufferRef self();
  std::weak_ptr<WriteBuffer> weakSelf_;
  friend WriteBufferRef newWriteBuffer(int64_t);
  friend WriteBufferRef newWriteBuffer(int64_t, WriteBufferRef, uint8_t*);
};

}  // namespace velmarond
