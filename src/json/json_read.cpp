// The JSON reader: comments in the two C styles and a comma before a closing
// bracket are allowed; objects keep their members' order, a repeated member
// its first place and its last value; numbers beyond their type stay text.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <deque>
#include <iterator>
#include <type_traits>
#include <vector>

#include "json/json.hpp"
#include "json/json_names.hpp"
#include "json/json_text.hpp"

namespace velmarond {

namespace {

using jsontext::isDigit;

// A member read but not yet in its object, its value in the form it was read
// in: a plain string stays a view of the text, a scalar or a container is
// held as itself. The value is made once, in its place in the object, so
// that no member is moved through the value type's every kind on its way.
// The name is a view of the text, or of the scratch's own copy when the name
// had escapes.
class PendingMember {
 public:
  template <class Value>
  PendingMember(std::string_view n, Value&& v) : name(n) {
    construct(std::forward<Value>(v));
  }
  PendingMember(PendingMember&& o) noexcept : name(o.name) { o.take([&](auto&& v) { construct(std::move(v)); }); }
  PendingMember& operator=(PendingMember&& o) noexcept {
    if (this != &o) {
      destroy();
      name = o.name;
      o.take([&](auto&& v) { construct(std::move(v)); });
    }
    return *this;
  }
  ~PendingMember() { destroy(); }

  // A later value of the same name.
  template <class Value>
  void replace(Value&& v) {
    destroy();
    construct(std::forward<Value>(v));
  }

  // Appends the member to the object, the value made in place.
  void moveInto(JsonObject& object) {
    take([&](auto&& v) {
      object.emplace_back(std::piecewise_construct, std::forward_as_tuple(name),
                          std::forward_as_tuple(std::forward<decltype(v)>(v)));
    });
  }

  std::string_view name;

 private:
  enum class Kind : uint8_t { Null, Bool, Int, Float, Text, String, Array, Object, Value };
  union Storage {
    Storage() noexcept {}
    ~Storage() {}
    bool b;
    int64_t i;
    double f;
    std::string_view text;
    std::string s;
    JsonArray a;
    JsonObject o;
    Json v;
  };
  Kind kind_ = Kind::Null;
  Storage u_;

  void construct(std::nullptr_t) noexcept { kind_ = Kind::Null; }
  void construct(bool b) noexcept {
    kind_ = Kind::Bool;
    u_.b = b;
  }
  void construct(int64_t i) noexcept {
    kind_ = Kind::Int;
    u_.i = i;
  }
  void construct(double f) noexcept {
    kind_ = Kind::Float;
    u_.f = f;
  }
  void construct(std::string_view text) noexcept {
    kind_ = Kind::Text;
    new (&u_.text) std::string_view(text);
  }
  void construct(std::string&& s) noexcept {
    kind_ = Kind::String;
    new (&u_.s) std::string(std::move(s));
  }
  void construct(JsonArray&& a) noexcept {
    kind_ = Kind::Array;
    new (&u_.a) JsonArray(std::move(a));
  }
  void construct(JsonObject&& o) noexcept {
    kind_ = Kind::Object;
    new (&u_.o) JsonObject(std::move(o));
  }
  void construct(Json&& v) noexcept {
    kind_ = Kind::Value;
    new (&u_.v) Json(std::move(v));
  }

  // Hands the value to f as an rvalue of its own type.
  template <class F>
  void take(F&& f) {
    switch (kind_) {
      case Kind::Null: f(nullptr); return;
      case Kind::Bool: f(bool{u_.b}); return;
      case Kind::Int: f(int64_t{u_.i}); return;
      case Kind::Float: f(double{u_.f}); return;
      case Kind::Text: f(std::string_view{u_.text}); return;
      case Kind::String: f(std::move(u_.s)); return;
      case Kind::Array: f(std::move(u_.a)); return;
      case Kind::Object: f(std::move(u_.o)); return;
      case Kind::Value: f(std::move(u_.v)); return;
    }
  }

  void destroy() noexcept {
    switch (kind_) {
      case Kind::String: u_.s.~basic_string(); break;
      case Kind::Array: u_.a.~JsonArray(); break;
      case Kind::Object: u_.o.~JsonObject(); break;
      case Kind::Value: u_.v.~Json(); break;
      default: break;
    }
    kind_ = Kind::Null;
  }
};

// What a thread's reader keeps between documents, so that reading one costs
// no allocation beyond those of the values it makes. Past the kept sizes the
// room is given back once the document is read.
struct ReaderScratch {
  std::vector<PendingMember> members;  // members of the objects being read, innermost object's last
  std::deque<std::string> names;       // names that had escapes, as read
  std::vector<uint64_t> slots;         // the index of a large object's names
  std::vector<size_t> repeated;        // a large object's repeated members, by position
  bool busy = false;

  static constexpr size_t kKeptMembers = 256;
  static constexpr size_t kKeptSlots = 4096;

  void reset() {
    members.clear();
    names.clear();
    repeated.clear();
    if (members.capacity() > kKeptMembers) std::vector<PendingMember>().swap(members);
    if (slots.capacity() > kKeptSlots) std::vector<uint64_t>().swap(slots);
  }
};

// Byte classes of the pass that counts a large object's members ahead.
enum ScanClass : uint8_t { kPlain, kQuote, kOpen, kClose, kComma, kSlash };
constexpr auto kScanClass = [] {
  std::array<uint8_t, 256> t{};
  t['"'] = kQuote;
  t['{'] = t['['] = kOpen;
  t['}'] = t[']'] = kClose;
  t[','] = kComma;
  t['/'] = kSlash;
  return t;
}();

class Parser {
 public:
  Parser(std::string_view text, ReaderScratch& scratch) : s_(text), scratch_(scratch) {}

  Json parseDocument() {
    skipBlanks();
    Json v;
    readValue(0, [&](auto&& value) { v = Json(std::forward<decltype(value)>(value)); });
    skipBlanks();
    if (pos_ < s_.size()) fail("EOF");
    return v;
  }

 private:
  static constexpr int kMaxDepth = 256;
  // Up to this many members an object's repeated names are found as they
  // are read; a larger object's are found once it is read whole, through an
  // index built in one pass.
  static constexpr size_t kFilteredMembers = 32;
  std::string_view s_;
  ReaderScratch& scratch_;
  size_t pos_ = 0;
  size_t line_ = 1;
  size_t lineStart_ = 0;

  [[noreturn]] void fail(std::string_view expected) const {
    throw JsonParsingError("input(" + std::to_string(line_) + ", " + std::to_string(pos_ - lineStart_) +
                           ") Error: " + std::string(expected) + " expected");
  }

  void newline() {
    ++line_;
    lineStart_ = pos_ + 1;
  }

  void skipBlanks() {
    if (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (static_cast<unsigned char>(c) > ' ' && c != '/') return;  // compact text: nothing to skip
    }
    skipBlanksAndComments();
  }

  void skipBlanksAndComments() {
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

  // Reads one value and hands it to put as what a Json is made from (a
  // string, a number, a boolean, null, or a whole Json for arrays, objects
  // and numbers kept as text), so that the caller makes the value in place.
  template <class Put>
  void readValue(int depth, Put&& put) {
    if (depth > kMaxDepth) fail("shallower document");
    if (pos_ >= s_.size()) fail("{");
    char c = s_[pos_];
    switch (c) {
      case '{': put(parseObject(depth)); return;
      case '[': put(parseArray(depth)); return;
      case '"': readString(put); return;
      case 't':
        if (s_.substr(pos_, 4) == "true") {
          pos_ += 4;
          put(true);
          return;
        }
        break;
      case 'f':
        if (s_.substr(pos_, 5) == "false") {
          pos_ += 5;
          put(false);
          return;
        }
        break;
      case 'n':
        if (s_.substr(pos_, 4) == "null") {
          pos_ += 4;
          put(nullptr);
          return;
        }
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          readNumber(put);
          return;
        }
    }
    fail("{");
  }

  // An object's members are read onto the scratch stack and moved into the
  // object once it is whole, so that the object is allocated once at its
  // size. An object that grows past kFilteredMembers counts its members
  // ahead instead and takes the rest straight into an object of that size:
  // a large object is never copied while it grows, and memory that a
  // previous document of its size gave back serves it again.
  JsonObject parseObject(int depth) {
    ++pos_;  // '{'
    std::vector<PendingMember>& members = scratch_.members;
    const size_t base = members.size();
    // One bit per name seen among a small object's: a name whose bit is not
    // set is new without a search.
    uint64_t seen[4] = {};
    JsonObject large;
    std::vector<uint64_t> largeHashes;
    bool isLarge = false;
    skipBlanks();
    while (!peekIs('}')) {
      if (!peekIs('"')) fail("string literal");
      const std::string_view key = parseName();
      skipBlanks();
      if (!peekIs(':')) fail(":");
      ++pos_;
      skipBlanks();
      if (!isLarge && members.size() - base == kFilteredMembers) {
        const size_t capacity = kFilteredMembers + 1 + membersAhead();
        large.reserve(capacity);
        largeHashes.reserve(capacity);
        for (size_t i = base; i < members.size(); ++i) {
          largeHashes.push_back(jsontext::nameHash(members[i].name));
          members[i].moveInto(large);
        }
        members.erase(members.begin() + static_cast<std::ptrdiff_t>(base), members.end());
        isLarge = true;
      }
      if (isLarge) {
        largeHashes.push_back(jsontext::nameHash(key));
        readValue(depth + 1, [&](auto&& value) {
          large.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                             std::forward_as_tuple(std::forward<decltype(value)>(value)));
        });
      } else if (const size_t at = findRepeated(seen, base, key); at != kNone) {
        // The stack may grow while the value is read: the member is found
        // again by its position once the value is whole.
        readValue(depth + 1, [&](auto&& v) { members[at].replace(std::forward<decltype(v)>(v)); });
      } else {
        readValue(depth + 1, [&](auto&& value) {
          members.emplace_back(key, std::forward<decltype(value)>(value));
        });
      }
      if (!takeComma()) break;
    }
    if (!peekIs('}')) fail("}");
    ++pos_;
    if (isLarge) {
      jsontext::dropRepeatedNames(large, largeHashes, scratch_.slots, scratch_.repeated);
      return large;
    }
    JsonObject object;
    object.reserve(members.size() - base);
    for (size_t i = base; i < members.size(); ++i) members[i].moveInto(object);
    members.erase(members.begin() + static_cast<std::ptrdiff_t>(base), members.end());
    return object;
  }

  static constexpr size_t kNone = static_cast<size_t>(-1);

  // The position of a name already read among a small object's members
  // (from base on the stack), or kNone.
  size_t findRepeated(uint64_t (&seen)[4], size_t base, std::string_view key) {
    const unsigned bit = jsontext::nameFilterBit(key);
    uint64_t& word = seen[bit >> 6];
    const uint64_t mask = uint64_t{1} << (bit & 63);
    const bool maybe = (word & mask) != 0;
    word |= mask;
    if (!maybe) return kNone;
    const std::vector<PendingMember>& members = scratch_.members;
    for (size_t i = base; i < members.size(); ++i)
      if (members[i].name == key) return i;
    return kNone;
  }

  // The number of members after the current one in the object being read,
  // at most (a comma before the closing brace counts as one more): its
  // commas outside strings, comments and nested values, up to its end.
  // Tight loops over the bytes that mean nothing here keep this pass a
  // fraction of the reading it saves copies in.
  size_t membersAhead() const {
    const char* const s = s_.data();
    const size_t size = s_.size();
    size_t p = pos_;
    size_t commas = 0;
    size_t depth = 0;
    for (;;) {
      while (p < size && kScanClass[static_cast<unsigned char>(s[p])] == kPlain) ++p;
      if (p >= size) return commas;
      switch (kScanClass[static_cast<unsigned char>(s[p++])]) {
        case kQuote:
          for (;;) {
            while (p < size && s[p] != '"' && s[p] != '\\') ++p;
            if (p >= size) return commas;
            if (s[p++] == '"') break;
            ++p;  // the escaped byte
          }
          break;
        case kOpen: ++depth; break;
        case kClose:
          if (depth == 0) return commas;
          --depth;
          break;
        case kComma:
          if (depth == 0) ++commas;
          break;
        default:  // '/': a comment, or a stray slash that reading will refuse
          if (p < size && s[p] == '/') {
            while (p < size && s[p] != '\n') ++p;
          } else if (p < size && s[p] == '*') {
            for (++p; p + 1 < size && !(s[p] == '*' && s[p + 1] == '/');) ++p;
            p += 2;
          }
      }
    }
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

  JsonArray parseArray(int depth) {
    ++pos_;  // '['
    JsonArray elems;
    skipBlanks();
    if (!peekIs(']')) elems.reserve(plainElementCount());
    while (!peekIs(']')) {
      // Plain integers, the bulk of byte arrays, are built in place.
      int64_t v;
      if (tryPlainInt(v))
        elems.emplace_back(v);
      else
        readValue(depth + 1, [&](auto&& value) { elems.emplace_back(std::forward<decltype(value)>(value)); });
      if (!takeComma()) break;
    }
    if (!peekIs(']')) fail("]");
    ++pos_;
    return elems;
  }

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

  // A member's name: a view of the text when it is plain up to its closing
  // quote, else of the scratch's copy of it as read.
  std::string_view parseName() {
    std::string_view name;
    readString([&](auto&& read) {
      if constexpr (std::is_same_v<std::decay_t<decltype(read)>, std::string_view>)
        name = read;
      else
        name = scratch_.names.emplace_back(std::move(read));
    });
    return name;
  }

  // Most strings are plain ASCII up to their closing quote: those are found
  // eight bytes at a time and handed to put as a view of the text; the rest
  // goes on byte by byte into a string of their own.
  template <class Put>
  void readString(Put&& put) {
    const size_t start = ++pos_;  // after the opening quote
    const char* text = s_.data();
    const size_t size = s_.size();
    size_t i = start;
    for (;;) {
      i = jsontext::findStringSpecialByte(text, i, size);
      if (i >= size) break;
      const char c = text[i];
      if (c == '"') {
        pos_ = i + 1;
        put(std::string_view(text + start, i - start));
        return;
      }
      if (c == '\\' || c == '\n' || static_cast<unsigned char>(c) >= 0x80) break;
      ++i;  // another control byte, read as it is
    }
    pos_ = i;
    put(parseStringRest(std::string(text + start, i - start)));
  }

  std::string parseStringRest(std::string out) {
    for (;;) {
      size_t start = pos_;
      while (pos_ < s_.size() && s_[pos_] != '"' && s_[pos_] != '\\') {
        if (static_cast<unsigned char>(s_[pos_]) >= 0x80) {
          // Text that is not UTF-8 is read as U+FFFD, byte by byte, so
          // that whatever is read is written back as UTF-8 unchanged.
          if (size_t n = jsontext::utf8SequenceLength(s_, pos_)) {
            pos_ += n;
            continue;
          }
          out.append(s_.data() + start, pos_ - start);
          out += jsontext::kReplacementCharacter;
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
        default: fail("escape sequence");
      }
    }
  }

  // The number of elements ahead as far as the array holds only integers
  // and blanks: enough room for a byte array in one allocation. Bounded, so
  // that a text of bare commas cannot make a large reservation.
  size_t plainElementCount() const {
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
    size_t p = pos_;
    bool negative = p < s_.size() && s_[p] == '-';
    if (negative) ++p;
    size_t first = p;
    uint64_t v = 0;
    while (p < s_.size() && isDigit(s_[p]) && p - first < 18) v = v * 10 + static_cast<uint64_t>(s_[p++] - '0');
    if (p == first || (s_[first] == '0' && p - first > 1)) return false;
    if (p < s_.size()) {
      char c = s_[p];
      if (isDigit(c) || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+') return false;
    }
    out = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
    pos_ = p;
    return true;
  }

  // The value of a float token (one that numberTokenLength took) when it is
  // at most 2^53 times or over a power of ten up to 10^22: both are exact
  // doubles, so that one multiplication or division rounds the exact
  // quotient once, to the same double as a full conversion gives. False for
  // any other token, which goes to that conversion.
  static bool exactFloat(std::string_view text, double& out) {
    static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                         1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    constexpr int kMaxPower = 22;
    constexpr uint64_t kMaxExact = uint64_t{1} << 53;
    const char* p = text.data();
    const char* const end = p + text.size();
    const bool negative = *p == '-';
    if (negative) ++p;
    uint64_t significand = 0;
    int digits = 0;  // in the significand, from its first one that is not 0
    int scale = 0;   // the power of ten the significand is read at
    bool point = false;
    for (; p < end; ++p) {
      const char c = *p;
      if (c == '.') {
        point = true;
        continue;
      }
      if (!isDigit(c)) break;
      if (digits > 0 || c != '0') {
        if (++digits > 19) return false;
        significand = significand * 10 + static_cast<uint64_t>(c - '0');
      }
      if (point) --scale;
    }
    if (p < end) {  // the exponent
      ++p;
      const bool down = *p == '-';
      if (*p == '+' || *p == '-') ++p;
      int e = 0;
      for (; p < end; ++p) {
        if (e > 1000) return false;
        e = e * 10 + (*p - '0');
      }
      scale += down ? -e : e;
    }
    if (significand > kMaxExact) return false;
    double d = static_cast<double>(significand);
    if (significand != 0) {
      if (scale < -kMaxPower || scale > kMaxPower) return false;
      d = scale < 0 ? d / kPowers[-scale] : d * kPowers[scale];
    }
    out = negative ? -d : d;
    return true;
  }

  template <class Put>
  void readNumber(Put&& put) {
    if (int64_t v; tryPlainInt(v)) {
      put(v);
      return;
    }
    const size_t n = jsontext::numberTokenLength(s_.substr(pos_));
    if (n == 0) fail("number");
    std::string_view text = s_.substr(pos_, n);
    pos_ += n;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (std::none_of(first, last, [](char c) { return c == '.' || c == 'e' || c == 'E'; })) {
      int64_t v = 0;
      auto r = std::from_chars(first, last, v);
      if (r.ec == std::errc() && r.ptr == last) {
        put(v);
        return;
      }
    } else {
      double d = 0;
      if (exactFloat(text, d)) {
        put(d);
        return;
      }
      auto r = std::from_chars(first, last, d);
      if (r.ec == std::errc() && r.ptr == last) {
        put(d);
        return;
      }
    }
    // Beyond the range of its type: kept as read.
    put(Json::rawNumber(std::string(text)));
  }
};

}  // namespace

Json Json::parse(std::string_view text) {
  thread_local ReaderScratch shared;
  if (shared.busy) {  // not expected: the reader calls nothing that reads JSON
    ReaderScratch own;
    return Parser(text, own).parseDocument();
  }
  struct Release {
    ReaderScratch& s;
    ~Release() {
      s.reset();
      s.busy = false;
    }
  } release{shared};
  shared.busy = true;
  return Parser(text, shared).parseDocument();
}

}  // namespace velmarond
