// Shared byte buffers with bounds-checked access, zero-copy views,
// upper-case hex and padded standard Base64.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "errors.hpp"

namespace velmarond {

class BufferError : public CatchableError {
 public:
  using CatchableError::CatchableError;
};

// Positions, ranges and writes outside a buffer.
class BufferOutOfBoundError : public BufferError {
 public:
  using BufferError::BufferError;
};

// Hex and Base64 text that cannot be decoded.
class BufferValueError : public BufferError {
 public:
  using BufferError::BufferError;
};

// A handle to a reference-counted run of bytes. Copies of a handle share the
// same bytes. A buffer either owns its bytes or is a view into the bytes of
// the buffer it was taken from (its parent), which it keeps alive; writes
// through a view are seen by the parent and every overlapping view. The
// length is fixed when the buffer is made.
class Buffer {
 public:
  using Size = std::ptrdiff_t;

  // An empty owning buffer.
  Buffer();

  Size len() const noexcept;
  // The first byte (never null, even for an empty buffer).
  uint8_t* toPointer() const noexcept;
  const char* toPtrCchar() const noexcept;
  // The buffer this view was taken from; none for an owning buffer.
  std::optional<Buffer> parent() const;

  // Address of byte i. BufferOutOfBoundError
  // "Reading buffer at position <i>/<len>" unless 0 <= i < len.
  uint8_t* pos(Size i) const;
  uint8_t& operator[](Size i) const { return *pos(i); }

  // Copies n bytes from src to the buffer at offset. BufferOutOfBoundError
  // "Out of bound write is forbidden" (nothing copied) unless the whole
  // range lies inside the buffer.
  void write(Size offset, const void* src, Size n) const;
  void zeroize() const;
  // Refills every byte with random bytes from libsodium.
  void randomize() const;

  // View of the half-open range [a, e). "(<a>, <e>)" when e < a or e > len;
  // the start must be an existing position (so every slice of an empty
  // buffer fails).
  Buffer slice(Size a, Size e) const;
  // View of the inclusive range a..e. "<a> .. <e>" when e < a or e >= len.
  Buffer range(Size a, Size e) const;
  // View of the inclusive range a..(len - k): k = 1 ends at the last byte.
  // "<a> .. <len - k>" when the computed end is before a or past the end.
  Buffer rangeFromEnd(Size a, Size k) const;

  // The bytes as a text of exactly len bytes.
  std::string toString() const;

 private:
  struct Node;
  explicit Buffer(std::shared_ptr<Node> node) noexcept : node_(std::move(node)) {}
  // A view header of n bytes starting at position a of this buffer.
  Buffer view(Size a, Size n) const;

  std::shared_ptr<Node> node_;

  friend Buffer newBuffer(Size len);
};

// An owning buffer of len bytes, contents undefined. RangeError when len is
// negative (as for the two constructors below).
Buffer newBuffer(Buffer::Size len);
Buffer newBufferZeroized(Buffer::Size len);
// Bytes from libsodium's random source.
Buffer newBufferRandomized(Buffer::Size len);
// A copy of the text's bytes.
Buffer newBuffer(std::string_view text);
Buffer newBufferHex(std::string_view text);
Buffer newBufferB64(std::string_view text);

// A new owning buffer holding the bytes of a followed by those of b.
Buffer operator&(const Buffer& a, const Buffer& b);

std::string toString(const Buffer& b);

// Two upper-case digits per byte, high nibble first.
std::string hex(const Buffer& b);
// Decodes the hex digits of text, skipping every other character.
// BufferValueError "Invalid hex sequence: cnt=<n>" for an odd digit count.
Buffer decodeHex(std::string_view text);
// BufferValueError "Invalid hex character: <c>" for a non-digit.
uint8_t decodeHexChar(char c);

// Standard Base64, always padded, no line breaks.
std::string base64(const Buffer& b);
inline std::string b64(const Buffer& b) { return base64(b); }
// Padded Base64 only ("Only base64 with padding is supported"); "=" reads as
// zero wherever it stands; any byte outside the alphabet fails with
// "Invalid base64 charactor: <c>".
Buffer decodeBase64(std::string_view text);
uint8_t decodeBase64Char(char c);

}  // namespace velmarond
