// The JSON writer: compact and indented text, string literals and the float
// text that log lines share.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "json.hpp"
#include "json_text.hpp"

namespace velmarond {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void appendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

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

void appendJsonString(std::string& out, std::string_view s) {
  using jsontext::kReplacementCharacter;
  out.push_back('"');
  const char* data = s.data();
  const size_t size = s.size();
  size_t run = 0;  // start of the pending run of bytes that need no escape
  size_t i = 0;
  for (;;) {
    i = jsontext::skipPlainWords(data, i, size);
    if (i >= size) break;
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (c >= 0x80) {
      // Strings are bytes; the text written is always UTF-8, so a byte
      // that starts no well-formed sequence is written as U+FFFD.
      if (size_t n = jsontext::utf8SequenceLength(s, i)) {
        i += n;
        continue;
      }
      out.append(data + run, i - run);
      run = ++i;
      out += kReplacementCharacter;
      continue;
    }
    if (c >= 32 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(data + run, i - run);
    run = ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 8: out += "\\b"; break;
      case 9: out += "\\t"; break;
      case 10: out += "\\n"; break;
      case 12: out += "\\f"; break;
      case 13: out += "\\r"; break;
      case 11: out += "\\u000b"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.append(data + run, size - run);
  out.push_back('"');
}

void appendFloatText(std::string& out, double f) {
  if (std::isnan(f)) {
    out += "nan";
    return;
  }
  if (std::isinf(f)) {
    out += f < 0 ? "-inf" : "inf";
    return;
  }
  // Sixteen digits round the largest doubles up beyond the range of a
  // double; those take the seventeenth so that the text reads back.
  const int precision = std::fabs(f) > 1.797693134862315e308 ? 17 : 16;
  char buf[32];
  const char* end = writeFloat(buf, f, precision);
  out.append(buf, static_cast<size_t>(end - buf));
  for (const char* c = buf; c < end; ++c)
    if (*c == '.' || (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z')) return;
  out += ".0";
}

void appendJsonFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";  // JSON has no number for NaN and the infinities
    return;
  }
  appendFloatText(out, f);
}

void Json::appendCompact(std::string& out) const {
  switch (v_.index()) {
    case 0: out += "null"; return;
    case 1: out += *std::get_if<bool>(&v_) ? "true" : "false"; return;
    case 2: appendInt(out, *std::get_if<int64_t>(&v_)); return;
    case 3: appendJsonFloat(out, *std::get_if<double>(&v_)); return;
    case 4: appendJsonString(out, *std::get_if<std::string>(&v_)); return;
    case 5: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : *std::get_if<JsonArray>(&v_)) {
        if (!first) out.push_back(',');
        first = false;
        e.appendCompact(out);
      }
      out.push_back(']');
      return;
    }
    case kBytesIndex: {
      out.push_back('[');
      bool first = true;
      for (uint8_t x : std::get_if<Bytes>(&v_)->data) {
        if (!first) out.push_back(',');
        first = false;
        appendInt(out, x);
      }
      out.push_back(']');
      return;
    }
    case 7: out += std::get_if<Raw>(&v_)->text; return;
    default: {  // an object, made first when it is deferred
      out.push_back('{');
      bool first = true;
      for (const auto& m : members()) {
        if (!first) out.push_back(',');
        first = false;
        appendJsonString(out, m.first);
        out.push_back(':');
        m.second.appendCompact(out);
      }
      out.push_back('}');
      return;
    }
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
    write(out);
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
  scratch.text.clear();
  write(scratch.text);
  return std::string(scratch.text);
}

void appendPretty(std::string& out, const Json& j, int level) {
  auto indent = [&](int l) { out.append(static_cast<size_t>(l) * 2, ' '); };
  if (j.isArray() && j.size() > 0) {
    out += "[\n";
    const auto& a = j.elems();
    for (size_t i = 0; i < a.size(); ++i) {
      indent(level + 1);
      appendPretty(out, a[i], level + 1);
      if (i + 1 < a.size()) out.push_back(',');
      out.push_back('\n');
    }
    indent(level);
    out.push_back(']');
  } else if (j.isObject() && j.size() > 0) {
    out += "{\n";
    const auto& o = j.members();
    for (size_t i = 0; i < o.size(); ++i) {
      indent(level + 1);
      appendJsonString(out, o[i].first);
      out += ": ";
      appendPretty(out, o[i].second, level + 1);
      if (i + 1 < o.size()) out.push_back(',');
      out.push_back('\n');
    }
    indent(level);
    out.push_back('}');
  } else {
    j.appendCompact(out);
  }
}

}  // namespace

std::string Json::toCompact() const {
  return writeText([this](std::string& out) { appendCompact(out); });
}

std::string Json::toPretty() const {
  return writeText([this](std::string& out) { appendPretty(out, *this, 0); });
}

}  // namespace velmarond
