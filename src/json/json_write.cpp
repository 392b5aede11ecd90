// The JSON writer: compact and indented text, string literals and the float
// text that log lines share.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "json/json.hpp"
#include "json/json_text.hpp"

namespace velmarond {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Powers of five and ten for the exact decimal form of a double that has few
// binary fraction digits (see writeShortFraction).
constexpr int kMostFractionDigits = 22;  // 5^23 alone has more than 16 digits
constexpr uint64_t kPow5[kMostFractionDigits + 1] = {1ull,
                                                     5ull,
                                                     25ull,
                                                     125ull,
                                                     625ull,
                                                     3125ull,
                                                     15625ull,
                                                     78125ull,
                                                     390625ull,
                                                     1953125ull,
                                                     9765625ull,
                                                     48828125ull,
                                                     244140625ull,
                                                     1220703125ull,
                                                     6103515625ull,
                                                     30517578125ull,
                                                     152587890625ull,
                                                     762939453125ull,
                                                     3814697265625ull,
                                                     19073486328125ull,
                                                     95367431640625ull,
                                                     476837158203125ull,
                                                     2384185791015625ull};
constexpr uint64_t kSixteenDigits = 10000000000000000ull;  // 10^16

// The "%.16g" text of f when f is a whole number below 10^16 or has at most
// kMostFractionDigits binary fraction digits and no more than sixteen
// significant decimal digits, which covers the readings of a radio (RSSI and
// SNR in steps of a quarter, whole frequencies). Such a value's decimal form
// is exact: f = m / 2^k = m * 5^k / 10^k, so "%.16g" prints those digits
// without rounding. nullptr for every other value.
char* writeShortFraction(char* buf, double f) {
  uint64_t bits = std::bit_cast<uint64_t>(f);
  const bool negative = (bits >> 63) != 0;
  const int biased = static_cast<int>((bits >> 52) & 0x7FF);
  if (biased == 0 || biased == 0x7FF) return nullptr;  // zero, subnormal, NaN, infinity
  uint64_t m = (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52);
  int e2 = biased - 1075;  // f = m * 2^e2
  const int zeros = std::countr_zero(m);
  m >>= zeros;
  e2 += zeros;
  char* p = buf;
  if (negative) *p++ = '-';
  if (e2 >= 0) {
    // A whole number: all its digits while they are at most sixteen.
    if (e2 > 53 || m > (kSixteenDigits - 1) >> e2) return nullptr;
    return std::to_chars(p, p + 20, m << e2).ptr;
  }
  const int k = -e2;  // fraction digits of the decimal form
  if (k > kMostFractionDigits || m > (kSixteenDigits - 1) / kPow5[k]) return nullptr;
  const uint64_t digits = m * kPow5[k];  // odd times a power of five: no trailing zero
  char text[20];
  const int n = static_cast<int>(std::to_chars(text, text + sizeof text, digits).ptr - text);
  // "%g" turns to an exponent below 10^-4.
  if (n - 1 - k < -4) return nullptr;
  if (n > k) {
    std::memcpy(p, text, static_cast<size_t>(n - k));
    p += n - k;
    *p++ = '.';
    std::memcpy(p, text + n - k, static_cast<size_t>(k));
    return p + k;
  }
  *p++ = '0';
  *p++ = '.';
  for (int i = n; i < k; ++i) *p++ = '0';
  std::memcpy(p, text, static_cast<size_t>(n));
  return p + n;
}

// "%.16g" (or "%.17g") of a finite f into buf, which has room for 32 bytes;
// the end of the text.
char* writeFloat(char* buf, double f, int precision) {
  if (precision == 16) {
    if (f == 0) {
      char* p = buf;
      if (std::signbit(f)) *p++ = '-';
      *p++ = '0';
      return p;
    }
    if (char* end = writeShortFraction(buf, f)) return end;
  }
  // The library's exact conversion: the same text as printf's "%.*g".
  return std::to_chars(buf, buf + 32, f, std::chars_format::general, precision).ptr;
}

}  // namespace

// Text written through a cursor into a string that is grown ahead in large
// steps; the string is cut to the text's length when writing ends. Writing
// byte by byte through std::string would check and grow it at every byte.
class JsonTextWriter {
 public:
  // Writes after the first `at` bytes of out.
  JsonTextWriter(std::string& out, size_t at) : out_(out), size_(at) {}

  size_t size() const { return size_; }

  void put(char c) {
    *room(1) = c;
    ++size_;
  }
  void put(std::string_view text) {
    std::memcpy(room(text.size()), text.data(), text.size());
    size_ += text.size();
  }
  void putInt(int64_t v) {
    char* p = room(24);
    size_ += static_cast<size_t>(std::to_chars(p, p + 24, v).ptr - p);
  }

  // "%.16g" with ".0" when the text has no point and no letter; "nan",
  // "inf", "-inf".
  void putFloatText(double f) {
    if (std::isnan(f)) return put("nan");
    if (std::isinf(f)) return put(f < 0 ? "-inf" : "inf");
    // Sixteen digits round the largest doubles up beyond the range of a
    // double; those take the seventeenth so that the text reads back.
    const int precision = std::fabs(f) > 1.797693134862315e308 ? 17 : 16;
    char* start = room(40);
    char* end = writeFloat(start, f, precision);
    size_ += static_cast<size_t>(end - start);
    for (const char* c = start; c < end; ++c)
      if (*c == '.' || (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z')) return;
    put(".0");
  }

  void putJsonFloat(double f) {
    if (!std::isfinite(f)) return put("null");  // JSON has no number for NaN and the infinities
    putFloatText(f);
  }

  // A string literal: quotes and escapes; bytes that start no well-formed
  // UTF-8 sequence are written as U+FFFD, so that the text is always UTF-8.
  void putString(std::string_view s) {
    const char* data = s.data();
    const size_t size = s.size();
    size_t i = jsontext::findStringSpecialByte(data, 0, size);
    if (i >= size) {  // the usual string: nothing to escape
      char* p = room(size + 2);
      p[0] = '"';
      std::memcpy(p + 1, data, size);
      p[size + 1] = '"';
      size_ += size + 2;
      return;
    }
    put('"');
    size_t run = 0;  // start of the pending run of bytes that need no escape
    while (i < size) {
      const auto c = static_cast<unsigned char>(data[i]);
      if (c >= 0x80) {
        if (size_t n = jsontext::utf8SequenceLength(s, i)) {
          i = jsontext::findStringSpecialByte(data, i + n, size);
          continue;
        }
        put(s.substr(run, i - run));
        put(jsontext::kReplacementCharacter);
      } else {
        put(s.substr(run, i - run));
        putEscape(c);
      }
      run = i + 1;
      i = jsontext::findStringSpecialByte(data, i + 1, size);
    }
    put(s.substr(run));
    put('"');
  }

 private:
  std::string& out_;
  size_t size_;  // bytes of out_ written so far; what lies beyond is room

  // Room for n more bytes at the cursor.
  char* room(size_t n) {
    if (out_.size() - size_ < n) out_.resize(std::max({size_ + n, out_.size() * 2, size_t{64}}));
    return out_.data() + size_;
  }

  void putEscape(unsigned char c) {
    switch (c) {
      case '"': return put("\\\"");
      case '\\': return put("\\\\");
      case 8: return put("\\b");
      case 9: return put("\\t");
      case 10: return put("\\n");
      case 12: return put("\\f");
      case 13: return put("\\r");
      case 11: return put("\\u000b");
      default: {
        const char text[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        put(std::string_view(text, sizeof text));
      }
    }
  }
};

namespace {

// Appends to out what write puts through a writer.
template <class Write>
void appendText(std::string& out, Write&& write) {
  JsonTextWriter w(out, out.size());
  write(w);
  out.resize(w.size());
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  appendText(out, [&](JsonTextWriter& w) { w.putString(s); });
}

void appendFloatText(std::string& out, double f) {
  appendText(out, [&](JsonTextWriter& w) { w.putFloatText(f); });
}

void appendJsonFloat(std::string& out, double f) {
  appendText(out, [&](JsonTextWriter& w) { w.putJsonFloat(f); });
}

void Json::appendCompact(std::string& out) const {
  appendText(out, [&](JsonTextWriter& w) { writeCompact(w); });
}

void Json::writeCompact(JsonTextWriter& w) const {
  switch (v_.index()) {
    case 0: return w.put("null");
    case 1: return w.put(*std::get_if<bool>(&v_) ? "true" : "false");
    case 2: return w.putInt(*std::get_if<int64_t>(&v_));
    case 3: return w.putJsonFloat(*std::get_if<double>(&v_));
    case 4: return w.putString(*std::get_if<std::string>(&v_));
    case 5: {
      w.put('[');
      bool first = true;
      for (const auto& e : *std::get_if<JsonArray>(&v_)) {
        if (!first) w.put(',');
        first = false;
        e.writeCompact(w);
      }
      return w.put(']');
    }
    case kBytesIndex: {
      w.put('[');
      bool first = true;
      for (uint8_t x : std::get_if<Bytes>(&v_)->data) {
        if (!first) w.put(',');
        first = false;
        w.putInt(x);
      }
      return w.put(']');
    }
    case 7: return w.put(std::get_if<Raw>(&v_)->text);
    default: {  // an object, made first when it is deferred
      w.put('{');
      bool first = true;
      for (const auto& m : members()) {
        if (!first) w.put(',');
        first = false;
        w.putString(m.first);
        w.put(':');
        m.second.writeCompact(w);
      }
      return w.put('}');
    }
  }
}

void Json::writePretty(JsonTextWriter& w, int level) const {
  auto indent = [&](int l) {
    for (int i = 0; i < l; ++i) w.put("  ");
  };
  if (isArray() && size() > 0) {
    w.put("[\n");
    const auto& a = elems();
    for (size_t i = 0; i < a.size(); ++i) {
      indent(level + 1);
      a[i].writePretty(w, level + 1);
      if (i + 1 < a.size()) w.put(',');
      w.put('\n');
    }
    indent(level);
    w.put(']');
  } else if (isObject() && size() > 0) {
    w.put("{\n");
    const auto& o = members();
    for (size_t i = 0; i < o.size(); ++i) {
      indent(level + 1);
      w.putString(o[i].first);
      w.put(": ");
      o[i].second.writePretty(w, level + 1);
      if (i + 1 < o.size()) w.put(',');
      w.put('\n');
    }
    indent(level);
    w.put('}');
  } else {
    writeCompact(w);
  }
}

namespace {

// Text is written into a buffer that each thread keeps, so that a document
// costs one allocation of its final size instead of one per doubling. A
// buffer grown past kKeptScratchBytes is given back after use.
constexpr size_t kKeptScratchBytes = 64 * 1024;

struct Scratch {
  std::string text;
  bool busy = false;
};

template <class Write>
std::string writeText(Write&& write) {
  thread_local Scratch scratch;
  if (scratch.busy) {  // a deferred object's maker that writes text itself
    std::string out;
    appendText(out, write);
    return out;
  }
  struct Release {
    Scratch& s;
    ~Release() {
      s.busy = false;
      if (s.text.capacity() > kKeptScratchBytes) std::string().swap(s.text);
    }
  } release{scratch};
  scratch.busy = true;
  // The buffer keeps its length between documents: what lies beyond the
  // cursor is room, not text.
  JsonTextWriter w(scratch.text, 0);
  write(w);
  return std::string(scratch.text.data(), w.size());
}

}  // namespace

std::string Json::toCompact() const {
  return writeText([this](JsonTextWriter& w) { writeCompact(w); });
}

std::string Json::toPretty() const {
  return writeText([this](JsonTextWriter& w) { writePretty(w, 0); });
}

}  // namespace velmarond
