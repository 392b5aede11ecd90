/*
 * Buffer is a reference-counted handle to a Node, so copies of a Buffer share the same bytes. An
 * owning node holds its own heap array. A view made by view, slice or range points into its
 * parent's bytes and keeps the parent alive through a shared pointer, so a write through either
 * one is seen by both. The remaining functions convert buffers to and from hex, base64 and text.
 */
#include "morbiq/buffer.hpp"

#include <algorithm>
#include <cstring>

#include "morbiq/libsodium.hpp"

namespace velmarond {

struct Buffer::Node {
  // data is where the bytes start: owned.get() for an owning node, or a position inside the
  // parent's bytes for a view, whose owned stays empty.
  std::shared_ptr<Node> parent;  // null for an owning buffer
  Size len = 0;
  uint8_t* data = nullptr;
  std::unique_ptr<uint8_t[]> owned;
};

namespace {

void checkLength(Buffer::Size len) {
  // Only a negative length is refused; zero is allowed.
  if (len < 0) throw RangeError("negative buffer length: " + std::to_string(len));
}

std::string rangeText(Buffer::Size a, Buffer::Size e) { return std::to_string(a) + " .. " + std::to_string(e); }

constexpr char hexDigits[] = "0123456789ABCDEF";
constexpr char b64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

}  // namespace

// The default is an owning empty buffer, not a null handle.
Buffer::Buffer() : Buffer(newBuffer(0)) {}

Buffer::Size Buffer::len() const noexcept { return node_->len; }

uint8_t* Buffer::toPointer() const noexcept { return node_->data; }

const char* Buffer::toPtrCchar() const noexcept { return reinterpret_cast<const char*>(node_->data); }

std::optional<Buffer> Buffer::parent() const {
  if (!node_->parent) return std::nullopt;
  return Buffer(node_->parent);
}

uint8_t* Buffer::pos(Size i) const {
  // Valid positions run from 0 to len - 1, so an empty buffer has none.
  if (i < 0 || i >= node_->len)
    throw BufferOutOfBoundError("Reading buffer at position " + std::to_string(i) + "/" +
                                std::to_string(node_->len));
  return node_->data + i;
}

void Buffer::write(Size offset, const void* src, Size n) const {
  // Written as offset > len - n so that offset + n cannot overflow. With len 10, offset 8 and n 3,
  // the test is 8 > 7 and the write is refused.
  if (offset < 0 || n < 0 || offset > node_->len - n) throw BufferOutOfBoundError("Out of bound write is forbidden");
  if (n > 0) std::memcpy(node_->data + offset, src, static_cast<size_t>(n));
}

void Buffer::zeroize() const { std::memset(node_->data, 0, static_cast<size_t>(node_->len)); }

void Buffer::randomize() const { sodium::randombytesBuf(node_->data, static_cast<size_t>(node_->len)); }

Buffer Buffer::view(Size a, Size n) const {
  // Only the start is bounds-checked here, so even an empty view needs a start below len; slice
  // and range check the end before calling.
  uint8_t* start = pos(a);
  auto v = std::make_shared<Node>();
  v->parent = node_;
  v->len = n;
  v->data = start;
  return Buffer(std::move(v));
}

Buffer Buffer::slice(Size a, Size e) const {
  // Half-open: slice(2, 5) of a 10-byte buffer views bytes 2, 3 and 4. slice(len, len) passes this
  // check but then throws in view.
  if (e < a || e > node_->len)
    throw BufferOutOfBoundError("(" + std::to_string(a) + ", " + std::to_string(e) + ")");
  return view(a, e - a);
}

Buffer Buffer::range(Size a, Size e) const {
  // Inclusive: range(2, 5) views bytes 2 to 5, four bytes in all, and the end must be below len.
  if (e < a || e >= node_->len) throw BufferOutOfBoundError(rangeText(a, e));
  return view(a, e - a + 1);
}

// The end is k below the length, so rangeFromEnd(0, 1) covers the whole buffer.
Buffer Buffer::rangeFromEnd(Size a, Size k) const { return range(a, node_->len - k); }

std::string Buffer::toString() const {
  // Copies all len bytes, including any zero bytes inside.
  return std::string(toPtrCchar(), static_cast<size_t>(node_->len));
}

Buffer newBuffer(Buffer::Size len) {
  checkLength(len);
  auto n = std::make_shared<Buffer::Node>();
  n->len = len;
  // Even an empty buffer gets a byte, so that its data is never null.
  n->owned.reset(new uint8_t[static_cast<size_t>(std::max<Buffer::Size>(len, 1))]);
  // The bytes are left as allocated; newBufferZeroized and newBufferRandomized fill them.
  n->data = n->owned.get();
  return Buffer(std::move(n));
}

Buffer newBufferZeroized(Buffer::Size len) {
  Buffer b = newBuffer(len);
  b.zeroize();
  return b;
}

Buffer newBufferRandomized(Buffer::Size len) {
  Buffer b = newBuffer(len);
  b.randomize();
  return b;
}

Buffer newBuffer(std::string_view text) {
  Buffer b = newBuffer(static_cast<Buffer::Size>(text.size()));
  b.write(0, text.data(), b.len());
  return b;
}

Buffer newBufferHex(std::string_view text) { return decodeHex(text); }

Buffer newBufferB64(std::string_view text) { return decodeBase64(text); }

Buffer operator&(const Buffer& a, const Buffer& b) {
  // Concatenation: a's bytes followed by b's, in a new owning buffer.
  Buffer out = newBuffer(a.len() + b.len());
  out.write(0, a.toPointer(), a.len());
  out.write(a.len(), b.toPointer(), b.len());
  return out;
}

std::string toString(const Buffer& b) { return b.toString(); }

std::string hex(const Buffer& b) {
  std::string out;
  out.reserve(static_cast<size_t>(b.len()) * 2);
  const uint8_t* p = b.toPointer();
  for (Buffer::Size i = 0; i < b.len(); ++i) {
    out.push_back(hexDigits[p[i] >> 4]);
    out.push_back(hexDigits[p[i] & 0x0F]);
  }
  return out;
}

uint8_t decodeHexChar(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  throw BufferValueError(std::string("Invalid hex character: ") + c);
}

Buffer decodeHex(std::string_view text) {
  // Non-hex characters are skipped, so "AB:CD" and "AB CD" both give two bytes; only the number of
  // digits has to be even.
  Buffer::Size count = std::count_if(text.begin(), text.end(), isHexDigit);
  if (count % 2 != 0) throw BufferValueError("Invalid hex sequence: cnt=" + std::to_string(count));
  Buffer out = newBuffer(count / 2);
  uint8_t* p = out.toPointer();
  Buffer::Size digits = 0;
  for (char c : text) {
    if (!isHexDigit(c)) continue;
    uint8_t v = decodeHexChar(c);
    // A digit at an even position starts a byte as its high nibble, and the odd one after it adds
    // the low nibble.
    if (digits % 2 == 0)
      p[digits / 2] = static_cast<uint8_t>(v << 4);
    else
      p[digits / 2] |= v;
    ++digits;
  }
  return out;
}

std::string base64(const Buffer& b) {
  const uint8_t* p = b.toPointer();
  const size_t n = static_cast<size_t>(b.len());
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = uint32_t{p[i]} << 16 | uint32_t{p[i + 1]} << 8 | p[i + 2];
    out.push_back(b64Alphabet[v >> 18]);
    out.push_back(b64Alphabet[(v >> 12) & 0x3F]);
    out.push_back(b64Alphabet[(v >> 6) & 0x3F]);
    out.push_back(b64Alphabet[v & 0x3F]);
  }
  // A two-byte tail makes three characters and one '='; a one-byte tail makes two characters and
  // "==". For example, the single byte 0x4D encodes as TQ==.
  if (n - i == 2) {
    uint32_t v = uint32_t{p[i]} << 16 | uint32_t{p[i + 1]} << 8;
    out.push_back(b64Alphabet[v >> 18]);
    out.push_back(b64Alphabet[(v >> 12) & 0x3F]);
    out.push_back(b64Alphabet[(v >> 6) & 0x3F]);
    out.push_back('=');
  } else if (n - i == 1) {
    uint32_t v = uint32_t{p[i]} << 16;
    out.push_back(b64Alphabet[v >> 18]);
    out.push_back(b64Alphabet[(v >> 12) & 0x3F]);
    out.append("==");
  }
  return out;
}

uint8_t decodeBase64Char(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<uint8_t>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<uint8_t>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0' + 52);
  if (c == '+') return 62;
  if (c == '/') return 63;
  // Padding decodes as zero bits; decodeBase64 drops the bytes those bits would fill by shortening
  // n.
  if (c == '=') return 0;
  throw BufferValueError(std::string("Invalid base64 charactor: ") + c);
}

Buffer decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) throw BufferValueError("Only base64 with padding is supported");
  Buffer::Size n = static_cast<Buffer::Size>(text.size() / 4 * 3);
  // Each trailing '=' removes one byte, so "TQ==" gives 3 - 2 = 1.
  if (!text.empty() && text.back() == '=') {
    --n;
    if (text[text.size() - 2] == '=') --n;
  }
  Buffer out = newBuffer(n);
  uint8_t* p = out.toPointer();
  Buffer::Size at = 0;
  for (size_t g = 0; g < text.size(); g += 4, at += 3) {
    uint8_t a = decodeBase64Char(text[g]);
    uint8_t b = decodeBase64Char(text[g + 1]);
    uint8_t c = decodeBase64Char(text[g + 2]);
    uint8_t d = decodeBase64Char(text[g + 3]);
    p[at] = static_cast<uint8_t>(a << 2 | b >> 4);
    // These guards keep a padded group from writing past the n bytes allocated.
    if (at + 1 < n) p[at + 1] = static_cast<uint8_t>(b << 4 | c >> 2);
    if (at + 2 < n) p[at + 2] = static_cast<uint8_t>(c << 6 | d);
  }
  return out;
}

}  // namespace velmarond
