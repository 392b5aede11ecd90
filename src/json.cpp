#include "json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>

namespace velmarond {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The length of the number at the start of s as JSON's grammar has it
// ("-"? ("0" | [1-9][0-9]*) ("." [0-9]+)? ([eE] [+-]? [0-9]+)?), or 0 when
// s does not start with one.
size_t numberTokenLength(std::string_view s) {
  // Walks the sign, integer part, fraction and exponent in that order; e.g. "-0.5e+3x" gives 7,
  // "01" gives 1 because a leading zero ends the integer part, and "1." gives 0.
  size_t p = 0;
  // Advances p over a run of decimal digits and returns how many it took, so a zero count marks a
  // missing required part.
  auto digits = [&] {
    const size_t from = p;
    while (p < s.size() && isDigit(s[p])) ++p;
    return p - from;
  };
  if (p < s.size() && s[p] == '-') ++p;
  if (p < s.size() && s[p] == '0')
    ++p;
  else if (digits() == 0)
    return 0;
  if (p < s.size() && s[p] == '.') {
    ++p;
    if (digits() == 0) return 0;
  }
  if (p < s.size() && (s[p] == 'e' || s[p] == 'E')) {
    ++p;
    if (p < s.size() && (s[p] == '+' || s[p] == '-')) ++p;
    if (digits() == 0) return 0;
  }
  return p;
}

// The length of the well-formed UTF-8 sequence at s[i] (1 to 4), or 0 when
// the bytes there are not one (stray continuation byte, overlong form,
// surrogate, beyond U+10FFFF, cut short).
size_t utf8SequenceLength(std::string_view s, size_t i) {
  // Past the end it reads 0, which is no continuation byte, so a sequence cut short by the end of
  // s yields 0 instead of reading beyond it.
  const auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  const unsigned c = at(0);
  const auto cont = [&](size_t k) { return (at(k) & 0xC0u) == 0x80u; };
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 could only start overlong two-byte forms, so two-byte leads start at 0xC2.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned c1 = at(1);
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate
    return cont(1) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned c1 = at(1);
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xF4 && c1 >= 0x90) return 0;  // beyond U+10FFFF
    return cont(1) && cont(2) && cont(3) ? 4 : 0;
  }
  // Stray continuation bytes (0x80 to 0xBF) and leads 0xF5 to 0xFF land here.
  return 0;
}

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

// Goes through set(), so a key given twice keeps its first place and takes the later value.
Json Json::object(std::initializer_list<JsonMember> members) {
  Json j = object();
  j.members().reserve(members.size());
  for (const auto& m : members) j.set(m.first, m.second);
  return j;
}

// The bytes are kept compactly and read as an array of integers 0 to 255 once expand() runs.
Json Json::bytes(std::span<const uint8_t> data) {
  Json j;
  j.v_ = Bytes{std::vector<uint8_t>(data.begin(), data.end())};
  return j;
}

const std::vector<uint8_t>* Json::compactBytes() const noexcept {
  if (auto* b = std::get_if<Bytes>(&v_)) return &b->data;
  return nullptr;
}

// A null maker is refused here because expand() calls the maker without checking it.
Json Json::deferredObject(std::unique_ptr<JsonObjectMaker> maker) {
  if (!maker) throw Defect("deferred object without a maker");
  Json j;
  j.v_ = Deferred{std::move(maker)};
  return j;
}

const JsonObjectMaker* Json::objectMaker() const noexcept {
  if (auto* d = std::get_if<Deferred>(&v_)) return d->maker.get();
  return nullptr;
}

// Replaces a byte vector with an array of integer elements, or a deferred value with what its
// maker returns; other kinds are left as they are. E.g. bytes {7, 200} become the array [7, 200].
// After the first accessor call the compact form is gone for good.
void Json::expand() const {
  if (auto* b = std::get_if<Bytes>(&v_)) {
    JsonArray a;
    a.reserve(b->data.size());
    for (uint8_t x : b->data) a.emplace_back(int64_t{x});
    v_ = std::move(a);
  } else if (auto* d = std::get_if<Deferred>(&v_)) {
    // Storing the result replaces the deferred state and destroys the maker, so make() runs at
    // most once for this value.
    v_ = d->maker->make();
  }
}

Json Json::rawNumber(std::string text) {
  // The empty check is needed because numberTokenLength returns 0 for an empty text, which equals
  // its size.
  if (numberTokenLength(text) != text.size() || text.empty()) throw ValueError("not a JSON number: " + text);
  Json j;
  j.v_ = Raw{std::move(text)};
  return j;
}

void Json::kindDefect(const char* wanted) const {
  throw Defect(std::string("JSON value is not ") + wanted);
}

// Only a string returns its own text; every other kind, numbers included, gives the default
// without conversion.
std::string Json::getStr(std::string_view def) const {
  if (auto* s = std::get_if<std::string>(&v_)) return *s;
  return std::string(def);
}

namespace {

// An integer kept as text did not fit 64 bits: a range error wherever an
// integer is wanted, so that it never passes as the default.
bool isIntegerText(std::string_view text) { return text.find_first_of(".eE") == std::string_view::npos; }

}  // namespace

// An int64 outside the int32 range, e.g. 3000000000, throws RangeError instead of being truncated;
// raw float texts and all non-integer kinds give def.
int32_t Json::getInt(int32_t def) const {
  if (auto* i = std::get_if<int64_t>(&v_)) {
    if (*i < std::numeric_limits<int32_t>::min() || *i > std::numeric_limits<int32_t>::max())
      throw RangeError("value out of range: " + std::to_string(*i));
    return static_cast<int32_t>(*i);
  }
  if (auto* r = std::get_if<Raw>(&v_); r && isIntegerText(r->text))
    throw RangeError("value out of range: " + r->text);
  return def;
}

// Raw integer texts throw because they already failed to fit int64 when read.
int64_t Json::getBiggestInt(int64_t def) const {
  if (auto* i = std::get_if<int64_t>(&v_)) return *i;
  if (auto* r = std::get_if<Raw>(&v_); r && isIntegerText(r->text))
    throw RangeError("value out of range: " + r->text);
  return def;
}

bool Json::getBool(bool def) const {
  if (auto* b = std::get_if<bool>(&v_)) return *b;
  return def;
}

// Integers widen to double. Raw texts exist only for numbers that were out of range when read, so
// a raw float text always throws, while e.g. a 30-digit raw integer returns its nearest double.
double Json::getFloat(double def) const {
  if (auto* f = std::get_if<double>(&v_)) return *f;
  if (auto* i = std::get_if<int64_t>(&v_)) return static_cast<double>(*i);
  if (auto* r = std::get_if<Raw>(&v_)) {
    // An integer beyond 64 bits still has a float value; a float beyond the
    // range of a double has none.
    double d = std::strtod(r->text.c_str(), nullptr);
    if (!isIntegerText(r->text) || !std::isfinite(d)) throw RangeError("value out of range: " + r->text);
    return d;
  }
  return def;
}

// Unlike the get functions these accept only their exact kind: asInt rejects a raw number and
// asFloat rejects an integer, throwing Defect through kindDefect.
bool Json::asBool() const {
  if (auto* b = std::get_if<bool>(&v_)) return *b;
  kindDefect("a boolean");
}
int64_t Json::asInt() const {
  if (auto* i = std::get_if<int64_t>(&v_)) return *i;
  kindDefect("an integer");
}
double Json::asFloat() const {
  if (auto* f = std::get_if<double>(&v_)) return *f;
  kindDefect("a float");
}
const std::string& Json::asString() const {
  if (auto* s = std::get_if<std::string>(&v_)) return *s;
  kindDefect("a string");
}
const std::string& Json::rawText() const {
  if (auto* r = std::get_if<Raw>(&v_)) return r->text;
  kindDefect("a raw number");
}
// Expands first, so a byte vector or deferred value is seen in its plain form; a non-array throws
// Defect.
const JsonArray& Json::elems() const {
  expand();
  if (auto* a = std::get_if<JsonArray>(&v_)) return *a;
  kindDefect("an array");
}
JsonArray& Json::elems() {
  expand();
  if (auto* a = std::get_if<JsonArray>(&v_)) return *a;
  kindDefect("an array");
}
const JsonObject& Json::members() const {
  expand();
  if (auto* o = std::get_if<JsonObject>(&v_)) return *o;
  kindDefect("an object");
}
JsonObject& Json::members() {
  expand();
  if (auto* o = std::get_if<JsonObject>(&v_)) return *o;
  kindDefect("an object");
}

// Linear search in member order; a non-object gives nullptr instead of throwing, unlike at().
// Expands a deferred object even though it is const.
const Json* Json::find(std::string_view key) const {
  expand();
  if (auto* o = std::get_if<JsonObject>(&v_))
    for (const auto& m : *o)
      if (m.first == key) return &m.second;
  return nullptr;
}

// Reuses the const search and casts constness away from the result, handing back only the
// mutability this non-const call already has.
Json* Json::find(std::string_view key) {
  return const_cast<Json*>(static_cast<const Json*>(this)->find(key));
}

// A non-object throws Defect through members(); an absent key throws KeyError.
const Json& Json::at(std::string_view key) const {
  const JsonObject& o = members();
  for (const auto& m : o)
    if (m.first == key) return m.second;
  throw KeyError("key not found: " + std::string(key));
}

Json& Json::at(std::string_view key) { return const_cast<Json&>(static_cast<const Json*>(this)->at(key)); }

bool Json::contains(std::string_view key) const {
  for (const auto& m : members())
    if (m.first == key) return true;
  return false;
}

// An existing key is replaced in place, keeping member order, and only a new key is appended; each
// call scans all members.
void Json::set(std::string_view key, Json value) {
  JsonObject& o = members();
  for (auto& m : o)
    if (m.first == key) {
      m.second = std::move(value);
      return;
    }
  o.emplace_back(std::string(key), std::move(value));
}

// Erasing shifts the later members down, keeping their order; false when the key is absent.
bool Json::erase(std::string_view key) {
  JsonObject& o = members();
  for (auto it = o.begin(); it != o.end(); ++it)
    if (it->first == key) {
      o.erase(it);
      return true;
    }
  return false;
}

// A byte vector is expanded before the push, so pushing onto one turns it into a plain array; a
// non-array throws Defect.
void Json::push(Json value) { elems().push_back(std::move(value)); }

// Counts bytes without expanding them and expands a deferred value to count its members; null and
// scalars give 0.
size_t Json::size() const {
  if (auto* b = std::get_if<Bytes>(&v_)) return b->data.size();
  if (auto* a = std::get_if<JsonArray>(&v_)) return a->size();
  if (v_.index() == kDeferredIndex) return members().size();
  if (auto* o = std::get_if<JsonObject>(&v_)) return o->size();
  return 0;
}

// An index at or past the end throws RangeError, e.g. index 3 of a three-element array.
const Json& Json::operator[](size_t i) const {
  const JsonArray& a = elems();
  if (i >= a.size()) throw RangeError("index out of bounds: " + std::to_string(i));
  return a[i];
}

Json& Json::operator[](size_t i) {
  JsonArray& a = elems();
  if (i >= a.size()) throw RangeError("index out of bounds: " + std::to_string(i));
  return a[i];
}

// Deferred values are expanded first so they compare by members. A byte vector equals a plain
// array of the same length whose elements are integers equal to the bytes, so bytes {1, 2} equal
// [1, 2] but not [1.0, 2]. Otherwise the variants compare directly, so an int and a float never
// match and members compare in order.
bool operator==(const Json& a, const Json& b) {
  if (a.objectMaker()) a.expand();
  if (b.objectMaker()) b.expand();
  const auto* ab = a.compactBytes();
  const auto* bb = b.compactBytes();
  if (!ab && !bb) return a.v_ == b.v_;
  if (ab && bb) return *ab == *bb;
  const std::vector<uint8_t>& bytes = ab ? *ab : *bb;
  const Json& other = ab ? b : a;
  if (!other.isArray() || other.size() != bytes.size()) return false;
  const JsonArray& elems = other.elems();
  for (size_t i = 0; i < bytes.size(); ++i)
    if (!elems[i].isInt() || elems[i].asInt() != bytes[i]) return false;
  return true;
}

const char* jsonKindName(JsonKind k) {
  switch (k) {
    case JsonKind::Null: return "null";
    case JsonKind::Bool: return "boolean";
    case JsonKind::Int: return "integer";
    case JsonKind::Float: return "float";
    case JsonKind::String: return "string";
    case JsonKind::Array: return "array";
    case JsonKind::Object: return "object";
    case JsonKind::RawNumber: return "number";
  }
  return "unknown";
}

// Free forms for the result of find(): a null pointer, a missing member, gives the default.
std::string getStr(const Json* j, std::string_view def) { return j ? j->getStr(def) : std::string(def); }
int32_t getInt(const Json* j, int32_t def) { return j ? j->getInt(def) : def; }
int64_t getBiggestInt(const Json* j, int64_t def) { return j ? j->getBiggestInt(def) : def; }
bool getBool(const Json* j, bool def) { return j ? j->getBool(def) : def; }
double getFloat(const Json* j, double def) { return j ? j->getFloat(def) : def; }

// ---------------------------------------------------------------------------
// Writer

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// 24 bytes hold the longest int64 text, which is 20 characters with its sign.
void appendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

// Bytes that need no escape gather in a pending run that is appended in one call, flushed only
// before an escape or a replacement. Well-formed multi-byte UTF-8 passes through unchanged.
void appendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t run = 0;  // start of the pending run of bytes that need no escape
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // Strings are bytes; the text written is always UTF-8, so a byte
      // that starts no well-formed sequence is written as U+FFFD.
      if (size_t n = utf8SequenceLength(s, i)) {
        // Skips the sequence's remaining bytes, which stay in the pending run.
        i += n - 1;
        continue;
      }
      out.append(s.data() + run, i - run);
      run = i + 1;
      out += kReplacementCharacter;
      continue;
    }
    // Printable ASCII other than quote and backslash, DEL (127) included, joins the run.
    if (c >= 32 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 8: out += "\\b"; break;
      case 9: out += "\\t"; break;
      case 10: out += "\\n"; break;
      case 12: out += "\\f"; break;
      case 13: out += "\\r"; break;
      // Vertical tab has no short escape in JSON.
      case 11: out += "\\u000b"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  // Flushes the last pending run.
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

// Writes the words nan, inf and -inf, which are not JSON, for callers that need them. A finite
// value gets %.16g plus ".0" when the text has no point or exponent, so 3.0 prints "3" and becomes
// "3.0", while 1e20 stays "1e+20".
void appendFloatText(std::string& out, double f) {
  if (std::isnan(f)) {
    out += "nan";
    return;
  }
  if (std::isinf(f)) {
    out += f < 0 ? "-inf" : "inf";
    return;
  }
  char buf[40];
  int n = std::snprintf(buf, sizeof buf, "%.16g", f);
  // Sixteen digits round the largest doubles up beyond the range of a
  // double; those take the seventeenth so that the text reads back.
  if (std::fabs(f) > 1.797693134862315e308) n = std::snprintf(buf, sizeof buf, "%.17g", f);
  out.append(buf, static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    char c = buf[i];
    if (c == '.' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return;
  }
  out += ".0";
}

void appendJsonFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";  // JSON has no number for NaN and the infinities
    return;
  }
  appendFloatText(out, f);
}

// A byte vector is written straight from its bytes without expanding it; an object goes through
// members(), which expands a deferred value.
void Json::appendCompact(std::string& out) const {
  switch (kind()) {
    case JsonKind::Null: out += "null"; break;
    case JsonKind::Bool: out += std::get<bool>(v_) ? "true" : "false"; break;
    case JsonKind::Int: appendInt(out, std::get<int64_t>(v_)); break;
    case JsonKind::Float: appendJsonFloat(out, std::get<double>(v_)); break;
    case JsonKind::String: appendJsonString(out, std::get<std::string>(v_)); break;
    // Raw text passed the number grammar when it was made, so it is written back exactly as read.
    case JsonKind::RawNumber: out += std::get<Raw>(v_).text; break;
    case JsonKind::Array: {
      out.push_back('[');
      bool first = true;
      if (const auto* b = compactBytes()) {
        for (uint8_t x : *b) {
          if (!first) out.push_back(',');
          first = false;
          appendInt(out, x);
        }
        out.push_back(']');
        break;
      }
      // With the byte form handled above, the array is read from the variant directly.
      for (const auto& e : std::get<JsonArray>(v_)) {
        if (!first) out.push_back(',');
        first = false;
        e.appendCompact(out);
      }
      out.push_back(']');
      break;
    }
    case JsonKind::Object: {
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
      break;
    }
  }
}

std::string Json::toCompact() const {
  std::string out;
  appendCompact(out);
  return out;
}

namespace {

// Indents two spaces per level and puts each element or member of a non-empty array or object on
// its own line; empty containers and scalars fall back to compact text, so an empty array stays
// "[]".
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

std::string Json::toPretty() const {
  std::string out;
  appendPretty(out, *this, 0);
  return out;
}

// ---------------------------------------------------------------------------
// Reader

namespace {

// The members read so far of one object, by name, so that reading an object
// costs time in proportion to its members. Small objects, the usual case,
// are searched in order and need no table.
class MemberIndex {
 public:
  static constexpr size_t npos = static_cast<size_t>(-1);

  // With no table, below kIndexFrom members, the search is linear; with one, it probes from the
  // key's hash to the next slots until it reaches an empty slot, which a table at most half full
  // always has.
  size_t find(const JsonObject& members, std::string_view key) const {
    if (slots_.empty()) {
      for (size_t i = 0; i < members.size(); ++i)
        if (members[i].first == key) return i;
      return npos;
    }
    for (size_t s = hash(key) & mask(); slots_[s] != 0; s = (s + 1) & mask())
      if (members[slots_[s] - 1].first == key) return slots_[s] - 1;
    return npos;
  }

  // No duplicate check: callers find() first. E.g. the eighth member creates 64 slots and inserts
  // all eight; the 33rd makes 66 > 64, so the table is rebuilt with 128.
  void add(JsonObject& members, std::string key, Json value) {
    members.emplace_back(std::move(key), std::move(value));
    if (members.size() < kIndexFrom) return;
    // Kept at most half full, so that a search ends at an empty slot soon.
    if (members.size() * 2 > slots_.size()) {
      slots_.assign(std::max<size_t>(64, slots_.size() * 2), 0);
      for (size_t i = 0; i < members.size(); ++i) insert(members, i);
    } else {
      insert(members, members.size() - 1);
    }
  }

 private:
  static constexpr size_t kIndexFrom = 8;
  std::vector<size_t> slots_;  // member position + 1; 0 is an empty slot

  // Slot counts start at 64 and only double, so they stay powers of two and the mask works as a
  // modulo.
  size_t mask() const { return slots_.size() - 1; }
  static size_t hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

  void insert(const JsonObject& members, size_t i) {
    size_t s = hash(members[i].first) & mask();
    while (slots_[s] != 0) s = (s + 1) & mask();
    slots_[s] = i + 1;
  }
};

// Recursive descent over a view of the text: pos_ is the next byte to read, and line_ with
// lineStart_ give the position shown in errors.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  // Blanks and comments are allowed around the single value; any other byte after it fails with
  // "EOF expected".
  Json parseDocument() {
    skipBlanks();
    Json v = parseValue(0);
    skipBlanks();
    if (pos_ < s_.size()) fail("EOF");
    return v;
  }

 private:
  static constexpr int kMaxDepth = 256;
  std::string_view s_;
  size_t pos_ = 0;
  size_t line_ = 1;
  size_t lineStart_ = 0;

  [[noreturn]] void fail(std::string_view expected) const {
    throw JsonParsingError("input(" + std::to_string(line_) + ", " + std::to_string(pos_ - lineStart_) +
                           ") Error: " + std::string(expected) + " expected");
  }

  // Called while pos_ is still on the '\n', so the next line starts one byte later; callers
  // advance pos_ after it.
  void newline() {
    ++line_;
    lineStart_ = pos_ + 1;
  }

  void skipBlanks() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
      } else if (c == '\n') {
        newline();
        ++pos_;
      } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '/') {
        pos_ += 2;
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
      } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '*') {
        pos_ += 2;
        for (;;) {
          if (pos_ >= s_.size()) fail("*/");
          if (s_[pos_] == '*' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '/') {
            pos_ += 2;
            break;
          }
          if (s_[pos_] == '\n') newline();
          ++pos_;
        }
      } else {
        break;
      }
    }
  }

  bool peekIs(char c) const { return pos_ < s_.size() && s_[pos_] == c; }

  // Depth counts the enclosing arrays and objects, the top value being at 0, so a value inside 257
  // nested containers fails before recursion runs too deep.
  Json parseValue(int depth) {
    if (depth > kMaxDepth) fail("shallower document");
    if (pos_ >= s_.size()) fail("{");
    char c = s_[pos_];
    switch (c) {
      case '{': return parseObject(depth);
      case '[': return parseArray(depth);
      case '"': return Json(parseString());
      case 't':
        // Literals need no delimiter after them: "truex" reads true and leaves the x for the
        // caller to reject.
        if (s_.substr(pos_, 4) == "true") {
          pos_ += 4;
          return Json(true);
        }
        break;
      case 'f':
        if (s_.substr(pos_, 5) == "false") {
          pos_ += 5;
          return Json(false);
        }
        break;
      case 'n':
        if (s_.substr(pos_, 4) == "null") {
          pos_ += 4;
          return Json(nullptr);
        }
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return parseNumber();
    }
    // Any other byte, a mistyped literal included, reports "{ expected".
    fail("{");
  }

  // A comma after the last member, as in {"a":1,}, is accepted because the loop stops at the
  // closing brace; two members with no comma between fail with "} expected".
  Json parseObject(int depth) {
    ++pos_;  // '{'
    Json obj = Json::object();
    JsonObject& members = obj.members();
    MemberIndex index;
    skipBlanks();
    while (!peekIs('}')) {
      if (!peekIs('"')) fail("string literal");
      std::string key = parseString();
      skipBlanks();
      if (!peekIs(':')) fail(":");
      ++pos_;
      skipBlanks();
      Json value = parseValue(depth + 1);
      // A repeated member keeps its first place and takes the last value.
      if (size_t at = index.find(members, key); at != MemberIndex::npos)
        members[at].second = std::move(value);
      else
        index.add(members, std::move(key), std::move(value));
      if (!takeComma()) break;
    }
    if (!peekIs('}')) fail("}");
    ++pos_;
    return obj;
  }

  // After a member or an element: takes a comma and the blanks around it;
  // false when no comma follows.
  bool takeComma() {
    skipBlanks();
    if (!peekIs(',')) return false;
    ++pos_;
    skipBlanks();
    return true;
  }

  // Trailing commas work as in objects: [1,2,] reads as [1,2].
  Json parseArray(int depth) {
    ++pos_;  // '['
    Json arr = Json::array();
    JsonArray& elems = arr.elems();
    skipBlanks();
    // Reserves only for a non-empty array, sized by a scan ahead that stops at the first byte that
    // cannot belong to a list of plain integers.
    if (!peekIs(']')) elems.reserve(plainElementCount());
    while (!peekIs(']')) {
      // Plain integers, the bulk of byte arrays, are built in place.
      int64_t v;
      // When tryPlainInt returns false it has not moved pos_, so parseValue starts at the same
      // byte.
      if (tryPlainInt(v))
        elems.emplace_back(v);
      else
        elems.push_back(parseValue(depth + 1));
      if (!takeComma()) break;
    }
    if (!peekIs(']')) fail("]");
    ++pos_;
    return arr;
  }

  // Input code points reach at most U+10FFFF, with lone surrogates already replaced, so four bytes
  // always suffice; e.g. U+00E9 becomes two bytes.
  static void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Reads exactly four hex digits of either case, most significant first; e.g. "00e9" gives 0xE9.
  uint32_t parseHex4() {
    if (pos_ + 4 > s_.size()) fail("hex digit");
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
      else fail("hex digit");
    }
    return v;
  }

  // Plain bytes are copied a run at a time between escapes. Raw control bytes are kept as they
  // are, and a raw newline inside a string still advances the line count.
  std::string parseString() {
    ++pos_;  // opening quote
    std::string out;
    for (;;) {
      size_t start = pos_;
      while (pos_ < s_.size() && s_[pos_] != '"' && s_[pos_] != '\\') {
        if (static_cast<unsigned char>(s_[pos_]) >= 0x80) {
          // Text that is not UTF-8 is read as U+FFFD, byte by byte, so
          // that whatever is read is written back as UTF-8 unchanged.
          if (size_t n = utf8SequenceLength(s_, pos_)) {
            pos_ += n;
            continue;
          }
          out.append(s_.data() + start, pos_ - start);
          out += kReplacementCharacter;
          start = ++pos_;
          continue;
        }
        if (s_[pos_] == '\n') newline();
        ++pos_;
      }
      out.append(s_.data() + start, pos_ - start);
      if (pos_ >= s_.size()) fail("\"");
      if (s_[pos_] == '"') {
        ++pos_;
        return out;
      }
      ++pos_;  // backslash
      if (pos_ >= s_.size()) fail("\"");
      char e = s_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          uint32_t cp = parseHex4();
          if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
            size_t save = pos_;
            pos_ += 2;
            uint32_t lo = parseHex4();
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              pos_ = save;
            }
          }
          // A surrogate without its partner stands for no character.
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
          appendUtf8(out, cp);
          break;
        }
        // An unknown escape letter fails with "escape sequence expected".
        default: fail("escape sequence");
      }
    }
  }

  // The number of elements ahead as far as the array holds only integers
  // and blanks: enough room for a byte array in one allocation. Bounded, so
  // that a text of bare commas cannot make a large reservation.
  size_t plainElementCount() const {
    // Starts at 1 for the element at pos_ and counts commas; e.g. "1, 2, 3]" gives 3, the scan
    // stopping at ']'.
    constexpr size_t kMost = 1024;
    size_t n = 1;
    for (size_t p = pos_; p < s_.size() && n < kMost; ++p) {
      char c = s_[p];
      if (c == ',')
        ++n;
      else if (!(isDigit(c) || c == '-' || c == ' ' || c == '\n' || c == '\t' || c == '\r'))
        break;
    }
    return n;
  }

  // One pass over an integer of at most 18 digits that no fraction or
  // exponent follows; anything else is left to parseNumber.
  bool tryPlainInt(int64_t& out) {
    // Stops at 18 digits so v stays below 10^18 and cannot overflow; a 19th digit then fails the
    // next-byte check and leaves the number to parseNumber. E.g. "-42," gives -42 with pos_ on the
    // comma.
    size_t p = pos_;
    bool negative = p < s_.size() && s_[p] == '-';
    if (negative) ++p;
    size_t first = p;
    uint64_t v = 0;
    while (p < s_.size() && isDigit(s_[p]) && p - first < 18) v = v * 10 + static_cast<uint64_t>(s_[p++] - '0');
    // p == first means no digit, e.g. a lone '-'; a zero followed by more digits, as in "012", is
    // refused too.
    if (p == first || (s_[first] == '0' && p - first > 1)) return false;
    if (p < s_.size()) {
      char c = s_[p];
      if (isDigit(c) || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+') return false;
    }
    out = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
    pos_ = p;
    return true;
  }

  // Integer texts go through from_chars into int64 and others into double; a text out of range,
  // e.g. 9223372036854775808 or 1e400, is kept as a raw number instead of failing.
  Json parseNumber() {
    if (int64_t v; tryPlainInt(v)) return Json(v);
    const size_t n = numberTokenLength(s_.substr(pos_));
    if (n == 0) fail("number");
    std::string_view text = s_.substr(pos_, n);
    pos_ += n;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (text.find_first_of(".eE") == std::string_view::npos) {
      int64_t v = 0;
      auto r = std::from_chars(first, last, v);
      if (r.ec == std::errc() && r.ptr == last) return Json(v);
    } else {
      double d = 0;
      auto r = std::from_chars(first, last, d);
      if (r.ec == std::errc() && r.ptr == last) return Json(d);
    }
    // Beyond the range of its type: kept as read.
    return Json::rawNumber(std::string(text));
  }
};

}  // namespace

// Throws JsonParsingError at the first error. The result owns copies of every string it holds, so
// the text is needed only during the call.
Json Json::parse(std::string_view text) { return Parser(text).parseDocument(); }

}  // namespace velmarond
