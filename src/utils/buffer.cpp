/*
 * Makes owning buffers and views into them, checks every write and read against the view's own
 * size, and encodes bytes as Base64 through OpenSSL. A view holds its parent through a shared
 * pointer, so the bytes stay alive while any view of them does. Each buffer keeps a weak pointer
 * to itself so that range can hand that parent to the views it makes.
 */
#include "utils/buffer.hpp"

#include <openssl/evp.h>

#include <cstring>

namespace velmarond {

namespace {
const char kOutOfBound[] = "Out of bound write is forbidden";
}

WriteBufferRef newWriteBuffer(int64_t size) {
  if (size < 0) throw RangeError("Negative buffer size " + std::to_string(size));
  // A zero size still allocates one byte, so data is never null. Because size stays 0, every read
  // and every write of at least one byte fails the bound check.
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[size > 0 ? size : 1]);
  uint8_t* data = bytes.get();
  auto b = std::make_shared<WriteBuffer>(size, nullptr, data, std::move(bytes));
  // The pointer is weak so that the buffer does not keep itself alive. It is set only after
  // make_shared has built the buffer.
  b->weakSelf_ = b;
  return b;
}

WriteBufferRef newWriteBuffer(int64_t size, WriteBufferRef parent, uint8_t* data) {
  if (size < 0) throw RangeError("Negative buffer size " + std::to_string(size));
  auto b = std::make_shared<WriteBuffer>(size, std::move(parent), data, nullptr);
  b->weakSelf_ = b;
  return b;
}

WriteBufferRef WriteBuffer::self() { return weakSelf_.lock(); }

void WriteBuffer::checkWrite(int64_t p, int64_t len) const {
  if (p < 0 || p + len > size) throw WriteBufferOutOfBoundError(kOutOfBound);
}

void WriteBuffer::write(int64_t p, uint8_t byte) {
  checkWrite(p, 1);
  data[p] = byte;
}

void WriteBuffer::writeLittle(int64_t p, uint16_t value) {
  checkWrite(p, 2);
  data[p] = static_cast<uint8_t>(value & 0xFF);
  data[p + 1] = static_cast<uint8_t>(value >> 8);
}

void WriteBuffer::write(int64_t p, const std::array<uint8_t, 8>& bytes) {
  for (int64_t i = 0; i < 8; ++i) write(p + i, bytes[static_cast<size_t>(i)]);
}

void WriteBuffer::write(int64_t p, std::string_view text) { write(p, text.data(), text.size()); }

void WriteBuffer::write(int64_t p, const void* src, size_t len) {
  checkWrite(p, static_cast<int64_t>(len));
  if (len > 0) std::memcpy(data + p, src, len);
}

uint8_t* WriteBuffer::pos(int64_t i) const {
  if (i < 0 || i >= size)
    throw WriteBufferOutOfBoundError("Reading buffer at position " + std::to_string(i) + "/" + std::to_string(size));
  return data + i;
}

WriteBufferRef WriteBuffer::range(int64_t start, int64_t end) {
  // end is inclusive: range(2, 5) of a 10-byte buffer is a 4-byte view starting at byte 2. end
  // must be below size, and pos rejects a negative start.
  if (end < start || end >= size)
    throw WriteBufferOutOfBoundError(std::to_string(start) + " .. " + std::to_string(end));
  return newWriteBuffer(end - start + 1, self(), pos(start));
}

std::string WriteBuffer::toString() const { return std::string(reinterpret_cast<const char*>(data), size); }

std::string base64(std::span<const uint8_t> data) {
  // Four characters for every started group of three bytes: 5 bytes give 8 characters, padding
  // included.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  if (data.empty()) return out;
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string WriteBuffer::base64() const { return velmarond::base64({data, static_cast<size_t>(size)}); }

}  // namespace velmarond
